#pragma once
// The plug-in's version, shown in its first log line, its menu section and the bridge's hello.

namespace corvantile {

inline constexpr const char* PLUGIN_VERSION = "0.3.9";

}  // namespace corvantile
