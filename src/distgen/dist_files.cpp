// Rendering of the man pages, the shell completions and the app-list files;
// see dist_files.hpp. Each format's quoting lives in one small function here.
#include "distgen/dist_files.hpp"

#include <vector>

namespace vesk::distgen {

namespace {

using run::CommandReference;
using run::OptionReference;

// roff: backslashes and hyphens escaped, a control character at the start of
// a line neutralised.
std::string roff(std::string_view text) {
  // Walks the text once and tracks whether the current character begins a line; line_start starts
  // true, so the very first character counts as a line start.
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // A leading . or ' would be read by roff as a request, so the zero-width \& goes in front of
    // it: ".hidden" becomes "\&.hidden".
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    // Backslash is roff's escape character, so it is written as \e, which prints a literal
    // backslash; a hyphen becomes \- so it is printed as a minus sign.
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    // Set after the character is written, so the line-start test applies to the character that
    // follows a newline.
    line_start = c == '\n';
  }
  return out;
}

// The first sentence of `text`, without its full stop: a one-line summary.
std::string summary(std::string_view text) {
  // find returns npos when no ". " occurs, and substr(0, npos) keeps the whole text: "Runs an app.
  // Then exits." gives "Runs an app", and "Runs an app." gives the whole text, whose final dot is
  // dropped below.
  auto end = text.find(". ");
  std::string s(text.substr(0, end));
  // Only one trailing full stop is removed, and an empty text stays empty.
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// ASCII-only upper-casing that does not depend on the locale; every other byte, including UTF-8
// sequences, passes through unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// "Required.", "Conflicts with ...", "Requires ..." for the option list.
std::string constraints(const OptionReference& o) {
  std::string out;
  // Joins the names with ", ": {"--a", "--b"} gives "--a, --b", and an empty list gives "".
  auto list = [](const std::vector<std::string>& names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + names[i];
    return s;
  };
  // Each clause starts with a space so that it can follow the help sentence directly; man_page
  // strips that space when the help is empty.
  if (o.required) out += " Required.";
  if (!o.excludes.empty()) out += " Conflicts with " + list(o.excludes) + ".";
  if (!o.needs.empty()) out += " Requires " + list(o.needs) + ".";
  return out;
}

// Adds a final full stop without doubling one: "Runs" becomes "Runs.", "Runs." stays as it is, and
// an empty text stays empty, so no lone "." is produced.
std::string sentence(const std::string& text) {
  if (text.empty() || text.back() == '.') return text;
  return text + ".";
}

// Single-quoted text for sh-like shells: ' becomes '\''.
std::string sh_quote(std::string_view text) {
  // Inside single quotes the shell takes everything literally except ', which cannot be escaped
  // there, so the quote is closed, an escaped quote is emitted and the quote is reopened: it's
  // becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Single-quoted text for fish: \ and ' escaped.
std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A description for zsh: brackets and colons escaped (they end a field).
std::string zsh_description(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash is escaped as well, so that a backslash already in the text cannot combine
    // with the next character.
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A leading underscore plus the program name with hyphens turned into underscores: vesk-launcher
// gives _vesk_launcher, the function name in both the bash and the zsh script.
std::string function_name(std::string_view program) {
  std::string out = "_";
  for (char c : program) out += (c == '-') ? '_' : c;
  return out;
}

// Space-separated option names for compgen -W. Positional arguments are skipped because they have
// no name to type, and values_only keeps only the options that take a value.
std::string words(const std::vector<OptionReference>& options, bool values_only) {
  std::string out;
  for (const auto& o : options) {
    if (o.positional || (values_only && o.value_name.empty())) continue;
    out += (out.empty() ? "" : " ") + o.name;
  }
  return out;
}

// The page name of a subcommand: the program and the command's words joined by "-".
std::string page_name(const CommandReference& program, const CommandReference& command) {
  // A subcommand named with several words, such as "runtime install", gives
  // "<program>-runtime-install"; main.cpp builds the installer's file names the same way, so the
  // two must stay in step.
  std::string name = program.name + "-" + command.name;
  for (char& c : name) {
    if (c == ' ') c = '-';
  }
  return name;
}

}  // namespace

// Identity of the objects, not equality, selects the program's own page: the caller passes the
// same object twice.
std::string man_page(const CommandReference& program, const CommandReference& command, std::string_view version) {
  const bool top = &program == &command;
  const std::string page = top ? program.name : page_name(program, command);
  // Example: program vesk-install with the command "runtime install" gives the page
  // vesk-install-runtime-install and the synopsis "vesk-install runtime install".
  const std::string invocation = top ? program.name : program.name + " " + command.name;
  std::string out;
  // A line starting with .\" is a roff comment, so this header never appears in the rendered page.
  out += ".\\\" Written by the build from the command-line definition of " + program.name + ".\n";
  out += ".TH \"" + upper(page) + "\" \"1\" \"\" \"vesk " + std::string(version) + "\" \"User Commands\"\n";
  // NAME takes only the first sentence of the about text, in the "name \- summary" form that
  // whatis indexing parses.
  out += ".SH NAME\n" + roff(page) + " \\- " + roff(summary(command.about)) + "\n";
  out += ".SH SYNOPSIS\n.B " + roff(invocation) + "\n";
  if (top) {
    // The top page shows a COMMAND placeholder instead of the options of every subcommand.
    out += ".I COMMAND\n.RI [ OPTIONS ]\n";
  } else {
    // Required named options are shown outside the optional bracket; positionals follow it as
    // repeatable operands.
    for (const auto& o : command.options) {
      if (o.required && !o.positional) out += ".BI \"" + roff(o.name) + " \" " + roff(o.value_name) + "\n";
    }
    out += ".RI [ OPTIONS ]\n";
    for (const auto& o : command.options) {
      if (o.positional) out += ".RI [ " + roff(o.name) + " ...]\n";
    }
  }
  out += ".SH DESCRIPTION\n" + roff(sentence(command.about)) + "\n";
  if (!command.footer.empty()) out += ".PP\n" + roff(command.footer) + "\n";
  if (top) {
    out += ".SH COMMANDS\n";
    for (const auto& sub : command.subcommands) {
      // Each entry points at the same page name that page_name gives the SEE ALSO list and that
      // main.cpp writes.
      out += ".TP\n.B " + roff(sub.name) + "\n" + roff(sentence(sub.about)) + " See\n.BR " +
             roff(page_name(program, sub)) + " (1).\n";
    }
  }
  out += ".SH OPTIONS\n";
  for (const auto& o : command.options) {
    out += ".TP\n";
    // Positionals are set in italic and flags in bold; an option that takes a value uses .BI, with
    // the quoted name plus a space in bold and the value name in italic.
    if (o.positional)
      out += ".I " + roff(o.name) + "\n";
    else if (o.value_name.empty())
      out += ".B " + roff(o.name) + "\n";
    else
      out += ".BI \"" + roff(o.name) + " \" " + roff(o.value_name) + "\n";
    // No empty or blank-led text line: roff reads either as a break.
    std::string text = sentence(o.help) + constraints(o);
    // constraints() starts with a space, so with empty help the line would begin with a blank:
    // empty help on a required option gives " Required.", which is trimmed to "Required.".
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    if (!text.empty()) out += roff(text) + "\n";
  }
  out += ".SH SEE ALSO\n";
  if (top) {
    // A comma follows every entry but the last, so three pages read "a (1)," "b (1)," "c (1)".
    for (std::size_t i = 0; i < command.subcommands.size(); ++i) {
      out += ".BR " + roff(page_name(program, command.subcommands[i])) + " (1)" +
             (i + 1 < command.subcommands.size() ? "," : "") + "\n";
    }
  } else {
    out += ".BR " + roff(program.name) + " (1)\n";
  }
  return out;
}

std::string bash_completion(const CommandReference& program) {
  const std::string fn = function_name(program.name);
  std::string subs;
  // Alternatives for a case pattern, such as run|install; each name goes into the script unquoted.
  for (const auto& s : program.subcommands) subs += (subs.empty() ? "" : "|") + s.name;
  std::string top_words;
  // The top level offers the subcommand names followed by the program's own named options.
  for (const auto& s : program.subcommands) top_words += s.name + " ";
  top_words += words(program.options, false);

  std::string out;
  out += "# bash completion for " + program.name + "; written by the build from its command-line definition.\n";
  out += fn + "() {\n";
  out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\" sub=\"\" options=\"\" values=\"\" i\n";
  // prev stays empty for the first word, so the value test below cannot match there.
  out += "    ((COMP_CWORD > 0)) && prev=\"${COMP_WORDS[COMP_CWORD - 1]}\"\n";
  // Finds the first subcommand among the words before the cursor; the options offered then come
  // from that subcommand.
  out += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "        case \"${COMP_WORDS[i]}\" in\n";
  out += "            " + subs + ") sub=\"${COMP_WORDS[i]}\"; break ;;\n";
  out += "        esac\n";
  out += "    done\n";
  out += "    case \"$sub\" in\n";
  // With no subcommand yet, values stays empty, so the top level never offers file names.
  out += "        \"\") options=" + sh_quote(top_words) + " ;;\n";
  for (const auto& s : program.subcommands) {
    out += "        " + s.name + ")\n";
    out += "            options=" + sh_quote(words(s.options, false)) + "\n";
    out += "            values=" + sh_quote(words(s.options, true)) + " ;;\n";
  }
  out += "    esac\n";
  // Padding both $values and $prev with spaces makes the glob match whole names only, so --out
  // does not match inside --output.
  out += "    if [[ -n \"$prev\" && \" $values \" == *\" $prev \"* ]]; then\n";
  out += "        mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n";
  out += "    else\n";
  out += "        mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n";
  out += "    fi\n";
  out += "    return 0\n";
  out += "}\n";
  // Registers the function for the program's name; bash calls it with COMP_WORDS and COMP_CWORD
  // set.
  out += "complete -F " + fn + " " + program.name + "\n";
  return out;
}

std::string zsh_completion(const CommandReference& program) {
  const std::string fn = function_name(program.name);
  // Builds one _arguments spec. A positional becomes a '*:name:_default' rest argument; a named
  // option gets its help summary in brackets, plus ':value:_files' when it takes a value.
  auto zsh_option = [](const OptionReference& o) {
    if (o.positional) return sh_quote("*:" + o.name + ":_default");
    std::string zsh_arg = o.name + "[" + zsh_description(summary(o.help)) + "]";
    if (!o.value_name.empty()) zsh_arg += ":" + o.value_name + ":_files";
    return sh_quote(zsh_arg);
  };
  std::string out;
  // #compdef has to be the first line for zsh's completion system to bind the file to the program.
  out += "#compdef " + program.name + "\n";
  out += "# zsh completion for " + program.name + "; written by the build from its command-line definition.\n\n";
  out += fn + "() {\n";
  out += "  local curcontext=\"$curcontext\" state line\n";
  out += "  typeset -A opt_args\n";
  out += "  _arguments -C";
  for (const auto& o : program.options) out += " \\\n    " + zsh_option(o);
  // The first word goes to state command; every later word goes to state argument, where $line[1]
  // holds the subcommand that selects the case below.
  out += " \\\n    '1:command:->command' \\\n    '*::argument:->argument'\n";
  out += "  case $state in\n";
  out += "    command)\n";
  out += "      local -a commands\n";
  out += "      commands=(\n";
  for (const auto& s : program.subcommands) {
    // _describe reads "name:description", which is why colons in the description are escaped.
    out += "        " + sh_quote(s.name + ":" + zsh_description(summary(s.about))) + "\n";
  }
  out += "      )\n";
  out += "      _describe -t commands " + sh_quote(program.name + " command") + " commands\n";
  out += "      ;;\n";
  out += "    argument)\n";
  out += "      case $line[1] in\n";
  for (const auto& s : program.subcommands) {
    out += "        " + s.name + ")\n";
    out += "          _arguments";
    for (const auto& o : s.options) out += " \\\n            " + zsh_option(o);
    out += "\n          ;;\n";
  }
  out += "      esac\n";
  out += "      ;;\n";
  out += "  esac\n";
  out += "}\n\n";
  out += fn + " \"$@\"\n";
  return out;
}

std::string fish_completion(const CommandReference& program) {
  const std::string head = "complete -c " + program.name;
  auto option_line = [&](const std::string& condition, const OptionReference& o) {
    // substr(2) drops the first two characters, so --output becomes output for -l; named options
    // are expected to begin with "--".
    std::string line = head + " -n " + fish_quote(condition) + " -l " + o.name.substr(2);
    // -r marks the option as needing an argument, and -F allows file names for it.
    if (!o.value_name.empty()) line += " -r -F";
    if (!o.help.empty()) line += " -d " + fish_quote(summary(o.help));
    return line + "\n";
  };
  std::string out;
  out += "# fish completion for " + program.name + "; written by the build from its command-line definition.\n";
  // -f turns off fish's default file completion for the program, so only the listed candidates are
  // offered.
  out += head + " -f\n";
  // Top-level options apply only while no subcommand is on the line.
  for (const auto& o : program.options) out += option_line("__fish_use_subcommand", o);
  for (const auto& s : program.subcommands) {
    out += head + " -n __fish_use_subcommand -a " + s.name + " -d " + fish_quote(summary(s.about)) + "\n";
  }
  for (const auto& s : program.subcommands) {
    for (const auto& o : s.options) {
      // Positionals have no long name to offer, so they are left out.
      if (o.positional) continue;
      out += option_line("__fish_seen_subcommand_from " + s.name, o);
    }
  }
  return out;
}

std::string app_list_file(std::string_view comment, std::span<const std::string_view> entries) {
  // The comment is written after "# " without escaping, so a newline inside it would start a line
  // with no "#".
  std::string out = "# " + std::string(comment) + "\n";
  for (auto e : entries) out += std::string(e) + "\n";
  return out;
}

}  // namespace vesk::distgen
