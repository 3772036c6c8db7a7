// The frame layer's private part (PMBusProtocol::line_): the line the device
// is on. Host-side only; the plug-in sees an opaque pointer.
#pragma once

#include <memory>

#include "devhost/framework/frame_line.h"

struct PMBusLineState {
    std::shared_ptr<hostline::FrameLine> line;
    // Commands the device has written so far; tells whether process_payload
    // wrote one.
    unsigned long commands_written = 0;
};
