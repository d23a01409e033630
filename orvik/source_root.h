#pragma once
// The checkout the development build was configured from: the last place the tools look for the
// data folder. It is compiled into one generated file, so no other object depends on the path.

namespace orvik {
const char* sourceRoot();
}  // namespace orvik
