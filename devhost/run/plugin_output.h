// SPDX-License-Identifier: Apache-2.0
// The plug-in's standard output (its diagnostic lines, by stream output and
// by formatted printing) held back through a pass of the host loop and
// written at its end with the pass's other output: one write a pass, not one
// a line (stream output flushes at every line end).
#pragma once

#include "devhost/output/events.h"

namespace devhost {

// Standard output buffered whole (or line by line, `each_line`, where it
// shares devhost's output: each line in its turn), std::cout writing into
// that buffer in order with formatted printing and without a write at its
// flushes. What is held is written out when the process ends: at exit, and
// before a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT where they have
// their default action) or a second stop signal ends it. Once a process.
void hold_plugin_output(bool each_line);

// Writes what standard output holds; safe in a signal handler.
void write_held_plugin_output();

// The last of a run's sinks: at each pass's end, after the others, the
// plug-in's lines go out.
class PluginOutputSink : public EventSink {
public:
    void flush() override;
};

}  // namespace devhost
