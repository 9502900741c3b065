// The program folder: where both programs find every file they use.
// It is the folder of the running program file, unless QUORVANE_HOME names another one.
#pragma once
#include <filesystem>

namespace qv {

std::filesystem::path ProgramFolder();

}  // namespace qv
