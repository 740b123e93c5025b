// The files the build writes from the command-line definition for
// installation: a man page per command and the bash, zsh and fish
// completions of vesk-launcher, plus the platform's app-list files holding
// the built-in entries. Each function renders text from the description the
// parser itself hands out, so an option added to the parser appears in all of
// them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "launcher/run/cli.hpp"

namespace vesk::distgen {

// The man page (section 1, roff) of the program `program` when `command` is
// the program itself (it then lists the subcommands), or of its subcommand
// `command` (page name "<program>-<command>"). `version` goes into the title line.
std::string man_page(const run::CommandReference& program, const run::CommandReference& command,
                     std::string_view version);

// The completion script for bash (a function registered with `complete -F`
// for the program's name): subcommands first, then the options of the
// subcommand on the line; file names after an option that takes a value.
std::string bash_completion(const run::CommandReference& program);

// The completion script for zsh (`#compdef`), with each option's help text.
std::string zsh_completion(const run::CommandReference& program);

// The completion script for fish, with each option's help text.
std::string fish_completion(const run::CommandReference& program);

// The text of an app-list file: a comment line saying what the list is, then
// one entry per line.
std::string app_list_file(std::string_view comment, std::span<const std::string_view> entries);

}  // namespace vesk::distgen
