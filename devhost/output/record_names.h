// SPDX-License-Identifier: Apache-2.0
// Names of the record's elements for people: "battery 1 current (A)" for
// "dc.m_value[0]", with the unit of every quantity that has one. One table
// beside the record's own field table (which keeps the struct names); views
// that show an element to a person take its name from here.
#pragma once

#include <string>

namespace devhost {

// The readable name of one flattened element, given its struct name as
// rec::for_each_element names it; the struct name itself for one the table
// does not know.
std::string readable_name(const std::string& struct_name);

}  // namespace devhost
