// SPDX-License-Identifier: Apache-2.0
// Text of a single-precision value, byte for byte what printf writes for it
// widened to double with "%.*g" (precision 1 to 9) and "%f", at a fraction
// of printf's cost: the alarm texts and a decoder's diagnostic line write
// ten values a round. A single is m * 2^q exactly (m < 2^24), so the digits
// come from one scaled 64-bit integer, rounded half to even as printf
// rounds the exact value. What does not fit 64 bits (magnitudes beyond
// about 1e13, or a scale past 5^27), and NaN and infinity, go to snprintf.
// Pure: <cstdint>, <cstring>, <cstdio>.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace rec {

// Room for the longest text either form gives here.
constexpr int kFloatTextSize = 64;

namespace float_text_detail {

// A single as sign, m and q (value = m * 2^q when finite; m is 0 for zero).
struct Parts {
    bool negative;
    bool finite;
    uint32_t m;
    int q;
};
inline Parts parts_of(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const uint32_t fraction = bits & 0x7FFFFFu;
    const int biased = int((bits >> 23) & 0xFFu);
    Parts p{(bits >> 31) != 0, biased != 0xFF, fraction, -149};
    if (biased != 0) {
        p.m = fraction | 0x800000u;
        p.q = biased - 150;
    }
    return p;
}

inline uint64_t pow5(int n) {
    uint64_t r = 1;
    while (n-- > 0) r *= 5;
    return r;
}

// num / den rounded half to even; den > 0.
inline uint64_t div_round(uint64_t num, uint64_t den) {
    const uint64_t quotient = num / den;
    const uint64_t rest = num - quotient * den;
    const uint64_t twice = rest * 2;  // rest < den < 2^63: no overflow
    if (twice > den || (twice == den && (quotient & 1))) return quotient + 1;
    return quotient;
}

// m * 2^q * 10^k rounded half to even; false when a term does not fit.
inline bool scaled(uint32_t m, int q, int k, uint64_t& out) {
    // 10^k = 5^k * 2^k: the powers of two join q.
    if (k > 27 || k < -27) return false;
    uint64_t num = m, den = 1;
    if (k >= 0) {
        const uint64_t f = pow5(k);
        if (num > UINT64_MAX / f) return false;
        num *= f;
    } else {
        den = pow5(-k);
    }
    const int t = q + k;
    if (t >= 0) {
        if (t >= 64 || num > (UINT64_MAX >> t)) return false;
        num <<= t;
    } else {
        // A denominator past 2^63 leaves a quotient of 0 or 1: the value
        // is below 1 then, and no caller wants it.
        if (-t >= 63 || den > (UINT64_MAX >> 1 >> -t)) return false;
        den <<= -t;
    }
    out = div_round(num, den);
    return true;
}

// Decimal digits of n, at least `width` of them (zeros in front), at `at`;
// returns the count.
inline int put_digits(char* at, uint64_t n, int width) {
    char tmp[24];
    int count = 0;
    while (n != 0 || count < width) {
        tmp[count++] = char('0' + n % 10);
        n /= 10;
    }
    for (int i = 0; i < count; ++i) at[i] = tmp[count - 1 - i];
    return count;
}

inline int fallback(char* buf, const char* format, int precision, float v) {
    return std::snprintf(buf, kFloatTextSize, format, precision, double(v));
}

}  // namespace float_text_detail

// printf("%.*g", precision, double(v)) into buf (kFloatTextSize bytes);
// returns the length. `precision` from 1 to 9.
inline int format_g(char* buf, float v, int precision) {
    namespace d = float_text_detail;
    const d::Parts p = d::parts_of(v);
    if (!p.finite) return d::fallback(buf, "%.*g", precision, v);
    char* out = buf;
    if (p.negative) *out++ = '-';
    if (p.m == 0) {
        *out++ = '0';
        *out = '\0';
        return int(out - buf);
    }
    // The decimal exponent e of the value rounded to `precision` digits:
    // the scaled value has exactly `precision` digits. It starts from about
    // log10(2^e2) and moves by one until then (rounding may carry into one
    // more digit).
    int e2 = p.q;
    for (uint32_t m = p.m; m > 1; m >>= 1) ++e2;
    int e = e2 >= 0 ? (e2 * 1233) >> 12 : -((-e2 * 1233 + 4095) >> 12);
    const uint64_t low = d::pow5(precision - 1) << (precision - 1);  // 10^(precision-1)
    const uint64_t high = low * 10;
    uint64_t n = 0;
    for (int tries = 0;; ++tries) {
        if (tries == 4 || !d::scaled(p.m, p.q, precision - 1 - e, n))
            return d::fallback(buf, "%.*g", precision, v);
        if (n >= high)
            ++e;
        else if (n < low)
            --e;
        else
            break;
    }

    char digits[16];
    d::put_digits(digits, n, precision);
    int used = precision;  // trailing zeros of the fraction are dropped
    while (used > 1 && digits[used - 1] == '0') --used;
    if (e >= -4 && e < precision) {
        if (e >= 0) {
            const int whole = e + 1;
            for (int i = 0; i < whole; ++i) *out++ = i < used ? digits[i] : '0';
            if (used > whole) {
                *out++ = '.';
                for (int i = whole; i < used; ++i) *out++ = digits[i];
            }
        } else {
            *out++ = '0';
            *out++ = '.';
            for (int i = 0; i < -e - 1; ++i) *out++ = '0';
            for (int i = 0; i < used; ++i) *out++ = digits[i];
        }
    } else {
        *out++ = digits[0];
        if (used > 1) {
            *out++ = '.';
            for (int i = 1; i < used; ++i) *out++ = digits[i];
        }
        *out++ = 'e';
        *out++ = e < 0 ? '-' : '+';
        out += d::put_digits(out, uint64_t(e < 0 ? -e : e), 2);
    }
    *out = '\0';
    return int(out - buf);
}

// printf("%f", double(v)) into buf (kFloatTextSize bytes); returns the
// length.
inline int format_f(char* buf, float v) {
    namespace d = float_text_detail;
    const d::Parts p = d::parts_of(v);
    uint64_t n = 0;
    if (!p.finite || !d::scaled(p.m, p.q, 6, n)) return d::fallback(buf, "%.*f", 6, v);
    char* out = buf;
    if (p.negative) *out++ = '-';
    out += d::put_digits(out, n / 1000000, 1);
    *out++ = '.';
    out += d::put_digits(out, n % 1000000, 6);
    *out = '\0';
    return int(out - buf);
}

}  // namespace rec
