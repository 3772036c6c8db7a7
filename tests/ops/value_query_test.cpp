// SPDX-License-Identifier: Apache-2.0
// Value query: the printed line, the three refusals in their order, the age
// of the record, "out_v" and "ac".
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "ops_support.h"

namespace {

using namespace ops_test;
namespace pt = boost::posix_time;

const char* const kNotReady = "数据未就绪";
const char* const kTimedOut = "数据已超时";
const char* const kUnsupported = "不支持变量";

struct Answer {
    bool thrown = false;
    std::string message;  // of the refusal
    float value = 0.0f;
    std::string printed;
};

Answer ask(const MirvakProbe& d, const std::string& name, unsigned index = 0) {
    Answer a;
    a.printed = capture_stdout([&] {
        try {
            a.value = d.Get_Value(index, name);
        } catch (const std::out_of_range& e) {
            a.thrown = true;
            a.message = e.what();
        }
    });
    return a;
}

// The query with the record stamped `age` seconds before the query's own
// clock reading. Asked again if the clock ticked over meanwhile, so the age
// the device sees is exactly `age`.
Answer ask_at_age(MirvakProbe& d, long age, const std::string& name = "out_v") {
    for (;;) {
        const pt::ptime now = bench::local_now();
        d.last_update_ = now - pt::seconds(age);
        Answer a = ask(d, name);
        if (bench::local_now() == now) return a;
    }
}

// A device whose record is valid and freshly stamped.
void ready(MirvakProbe& d) {
    d.data_ready_ = true;
    d.last_update_ = bench::local_now();
}

TEST(ValueQuery, NotReadyComesFirst) {
    Bench b;
    for (const char* name : {"out_v", "ac", "nope"}) {
        const Answer a = ask(b.dev, name);
        EXPECT_TRUE(a.thrown);
        EXPECT_EQ(a.message, kNotReady) << name;
        EXPECT_EQ(a.printed, "in pmbuspower_419 Get_Value\n");
    }
    // Stale and unsupported as well: still "not ready".
    b.dev.last_update_ = bench::local_now() - pt::seconds(600);
    EXPECT_EQ(ask(b.dev, "nope").message, kNotReady);
}

TEST(ValueQuery, AgeOfTheRecord) {
    struct Case {
        long age;
        bool answered;
    };
    // A stamp in the future (the clock was set back) is not taken as fresh.
    const Case cases[] = {{0, true}, {1, true}, {60, true}, {61, false}, {3600, false},
                          {-1, false}, {-3600, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        Bench b;
        b.dev.data_ready_ = true;
        set_out_v(b.dev, 53.5f);
        const Answer a = ask_at_age(b.dev, c.age);
        EXPECT_EQ(a.printed, "in pmbuspower_419 Get_Value\n");
        if (c.answered) {
            EXPECT_FALSE(a.thrown) << a.message;
            EXPECT_EQ(a.value, 53.5f);
        } else {
            EXPECT_TRUE(a.thrown);
            EXPECT_EQ(a.message, kTimedOut);
            // A stale record refuses before the name is looked at.
            EXPECT_EQ(ask_at_age(b.dev, c.age, "nope").message, kTimedOut);
        }
    }
}

TEST(ValueQuery, StampThatIsNoDateIsStale) {
    Bench b;
    b.dev.data_ready_ = true;
    b.dev.last_update_ = pt::ptime(pt::not_a_date_time);
    EXPECT_EQ(ask(b.dev, "out_v").message, kTimedOut);
}

TEST(ValueQuery, OutVAsStored) {
    for (float v : {53.5f, 53.2f, -0.0f, kInf, kNegNaN}) {
        Bench b;
        ready(b.dev);
        set_out_v(b.dev, v);
        const Answer a = ask(b.dev, "out_v");
        ASSERT_FALSE(a.thrown);
        EXPECT_EQ(rec::f32_bits(a.value), rec::f32_bits(v));
    }
}

TEST(ValueQuery, AcFailure) {
    struct Case {
        const char* name;
        Phases phases;
        float want;
    };
    const Case cases[] = {
        {"all zero", all_phases(0.0f), 1.0f},
        {"all just below 150.0", all_phases(149.99f), 1.0f},
        {"channel 1 supplied", {{230.0f, 230.0f, 230.0f, 0.0f, 0.0f, 0.0f}}, 0.0f},
        {"one phase at 150.0", {{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 150.0f}}, 0.0f},
        {"NaN", {{0.0f, 0.0f, kNaN, 0.0f, 0.0f, 0.0f}}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        ready(b.dev);
        set_phases(b.dev, c.phases);
        // Settings and the announced count do not narrow the test.
        b.dev.has_ac_ = false;
        b.dev.has_a_ = false;
        b.dev.bytes()[kChannelCount] = 0;
        const Answer a = ask(b.dev, "ac");
        ASSERT_FALSE(a.thrown) << a.message;
        EXPECT_EQ(a.value, c.want);
    }
}

TEST(ValueQuery, NamesCompareExactly) {
    Bench b;
    ready(b.dev);
    for (const std::string& name :
         {std::string("AC"), std::string("Out_v"), std::string(), std::string("out_v "),
          std::string("ac\0", 3), std::string("out")}) {
        const Answer a = ask(b.dev, name);
        EXPECT_TRUE(a.thrown) << name;
        EXPECT_EQ(a.message, kUnsupported) << name;
    }
}

TEST(ValueQuery, CachedRecordIsFresh) {
    Bench b;
    std::vector<unsigned char> image(763, 0);
    rec::put_f32_le(image.data() + kOutV, 50.5f);
    capture_stdout([&] { EXPECT_TRUE(b.dev.LoadFromCache(image.data(), 763)); });
    EXPECT_EQ(ask(b.dev, "out_v").value, 50.5f);
}

TEST(ValueQuery, IndexHasNoEffect) {
    Bench b;
    ready(b.dev);
    set_out_v(b.dev, 48.25f);
    for (unsigned index : {0u, 1u, 7u, UINT_MAX}) {
        EXPECT_EQ(ask(b.dev, "out_v", index).value, 48.25f);
        EXPECT_EQ(ask(b.dev, "ac", index).value, 1.0f);
        EXPECT_EQ(ask(b.dev, "x", index).message, kUnsupported);
    }
}

}  // namespace
