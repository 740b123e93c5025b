// Desktop entries of the host and their Exec lines: the input parsed as a
// desktop file (with German locales), the Exec values of the entry and its
// actions split and expanded; the whole input also as one Exec value and
// as one string and list value.
#include "fuzz/fuzz_support.hpp"
#include "launcher/host/desktop_entry.hpp"
#include "launcher/host/exec_line.hpp"

namespace {

void expand(std::string_view exec) {
  using namespace vesk::host;
  static const FieldValues values =
      field_values(std::string("/home/u/some file.txt"), std::string("https://example.org/a b"));
  auto args = split_exec(exec);
  if (!args) {
    (void)exec_split_reason(args.error());
    return;
  }
  VESK_FUZZ_CHECK(!args->empty());
  for (const auto& arg : *args) VESK_FUZZ_CHECK(arg.quoted.size() == arg.text.size());
  (void)expand_field_codes(*args, values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  static const std::vector<std::string> locales = host::locale_candidates_of("de_DE.UTF-8@euro");
  const auto text = fuzz::as_text(data, size);
  if (auto entry = host::parse_desktop_entry(text, "org.vesk.Fuzz.desktop", "/fuzz/org.vesk.Fuzz.desktop", locales)) {
    if (entry->exec) expand(*entry->exec);
    for (const auto& action : entry->actions) {
      if (action.exec) expand(*action.exec);
    }
  }
  expand(text);
  (void)host::unescape_string(text);
  (void)host::split_list(text);
  return 0;
}
