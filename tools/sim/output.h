#pragma once
// Whole lines on standard output from any thread: the plug-in's log lines arrive on the bridge
// thread while the console and the main loop print their own.

#include <string_view>

namespace corvantile::sim {

void print_line(std::string_view line);

}  // namespace corvantile::sim
