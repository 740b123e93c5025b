// The one search of a program along a ":"-separated list of directories
// (PATH and fixed search paths). Empty and relative entries are skipped: they
// name places below whatever the current directory is, and a program planted
// there would run with the caller's rights and see what it is given (the
// session bus, an identity key).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// What a candidate file must be to be taken.
enum class ProgramTest {
  Executable,             // access(X_OK) grants execution
  RegularFile,            // a regular file, links followed (execution is the runner's problem)
  ExecutableRegularFile,  // a regular file with at least one execute bit, links followed
};

// True when the file at `path` passes `test`.
bool passes_program_test(const std::string& path, ProgramTest test);

// `dir` and `name` joined with one "/" (none added when `dir` ends with one).
std::string join_program_path(std::string_view dir, std::string_view name);

// The first "<dir>/<name>" that passes `test`, for each absolute dir of the
// ":"-separated `search_path` in order; nothing when none does.
std::optional<std::string> find_in_path(std::string_view name, std::string_view search_path, ProgramTest test);

// find_in_path for a program to execute (ProgramTest::Executable).
std::optional<std::string> find_program(const std::string& name, const std::string& search_path);

}  // namespace vesk
