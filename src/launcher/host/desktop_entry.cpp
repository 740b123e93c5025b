// Desktop entry parsing in one pass over the text: lines become (group, key,
// value) records held as views into the text, merged per group by the
// key rules (the first non-empty value of a plain key, the last value of a
// localized key); only the fields the launcher reads are then unescaped and
// copied out. Localized lines for locales that are not candidates are
// dropped as they are read, so a file with a hundred translations costs
// little more than one without.
#include "launcher/host/desktop_entry.hpp"

#include <cstdlib>
#include <unordered_map>

#include "common/text.hpp"

namespace vesk::host {

namespace {

// The name of the main group's header, compared byte for byte once the brackets are stripped.
// read_groups and parse_desktop_entry both find the main group by it.
constexpr std::string_view MAIN_GROUP = "Desktop Entry";
// A group whose name starts with this prefix, trailing space included, is kept as an action. The
// action's own name is the rest, so "[Desktop Action new-window]" gives "new-window".
constexpr std::string_view ACTION_PREFIX = "Desktop Action ";
// The UTF-8 byte order mark. read_groups strips every leading copy of it from every line, not only
// the first line, before trimming.
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// The keys read from each kind of group; lines of other keys and other
// groups are dropped as they are read, so the work per line stays bounded
// however many keys or groups a file holds.
constexpr std::string_view MAIN_KEYS[] = {
    "Type",           "Name",      "GenericName", "Comment",  "Keywords",   "Icon",
    "Exec",           "TryExec",   "Categories",  "MimeType", "OnlyShowIn", "NotShowIn",
    "StartupWMClass", "NoDisplay", "Hidden",      "Terminal", "X-Flatpak",
};
// Action groups keep only these keys. A localized "Name[de]" is tested by its plain part "Name".
constexpr std::string_view ACTION_KEYS[] = {"Name", "Exec"};

// A linear search over a short fixed list, so each line costs a bounded number of comparisons.
template <std::size_t N>
bool is_one_of(std::string_view key, const std::string_view (&keys)[N]) {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

// The views point into the text given to read_groups and stay valid only as long as that text
// does.
struct PlainValue {
  std::string_view key;
  std::string_view value;
};

// A localized line whose locale equals candidate `candidate`; a lower index is a better candidate.
struct LocalizedValue {
  std::string_view key;
  std::size_t candidate;  // index into the locale candidates
  std::string_view value;
};

// Each group holds one record per plain key, and one per key and candidate for localized keys, so
// lookups scan short vectors.
struct Group {
  std::string_view name;
  bool is_main = false;
  std::vector<PlainValue> plain;
  std::vector<LocalizedValue> localized;

  // A plain key keeps its first non-empty value.
  void set_plain(std::string_view key, std::string_view value) {
    // An earlier empty value is replaced: "Exec=" then "Exec=foo" gives "foo". "Exec=foo" then
    // "Exec=bar" keeps "foo".
    for (auto& kv : plain) {
      if (kv.key == key) {
        if (kv.value.empty()) kv.value = value;
        return;
      }
    }
    plain.push_back({key, value});
  }

  // A localized key keeps its last value.
  void set_localized(std::string_view key, std::size_t candidate, std::string_view value) {
    // Records are keyed by key and candidate together, so "Name[de]" and "Name[de_DE]" are kept
    // apart and only chosen between when read.
    for (auto& kv : localized) {
      if (kv.key == key && kv.candidate == candidate) {
        kv.value = value;
        return;
      }
    }
    localized.push_back({key, candidate, value});
  }

  std::optional<std::string_view> raw(std::string_view key) const {
    for (const auto& kv : plain) {
      if (kv.key == key) return kv.value;
    }
    return std::nullopt;
  }

  // The value of the best candidate that has a line for `key`, else the plain value.
  std::optional<std::string_view> raw_localized(std::string_view key) const {
    const LocalizedValue* best = nullptr;
    for (const auto& kv : localized) {
      // With candidates ["de_DE", "de"] and lines for both, the de_DE record (index 0) wins over
      // de (index 1), whatever their order in the file.
      if (kv.key == key && (best == nullptr || kv.candidate < best->candidate)) best = &kv;
    }
    if (best != nullptr) return best->value;
    // With no candidate line, the unlocalized value is used, so an empty locale list reads plain
    // values only.
    return raw(key);
  }

  std::optional<std::string> string(std::string_view key) const {
    auto v = raw(key);
    if (!v) return std::nullopt;
    return unescape_string(*v);
  }

  std::optional<std::string> localized_string(std::string_view key) const {
    auto v = raw_localized(key);
    if (!v) return std::nullopt;
    return unescape_string(*v);
  }

  std::vector<std::string> list(std::string_view key) const {
    auto v = raw(key);
    // A missing key gives an empty list, the same as an empty value.
    return v ? split_list(*v) : std::vector<std::string>{};
  }

  // Only the exact, case-sensitive text "true" counts. "True", "1" or a missing key give false.
  bool is_true(std::string_view key) const { return raw(key) == std::string_view("true"); }
};

std::string_view trim(std::string_view s) {
  return trim_unicode_whitespace(s);
}

// Turns a present but empty string into nothing, so callers test a single condition for "missing
// or empty".
std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// The raw Type value is matched case-sensitively; any other value, or no Type line, gives Other.
EntryType type_of(std::optional<std::string_view> raw) {
  if (raw == std::string_view("Application")) return EntryType::Application;
  if (raw == std::string_view("Link")) return EntryType::Link;
  if (raw == std::string_view("Directory")) return EntryType::Directory;
  return EntryType::Other;
}

// Splits the text into merged groups: the main group and the action groups.
// Lines before the first header, and lines of other groups, are dropped.
std::vector<Group> read_groups(std::string_view text, const std::vector<std::string>& locales) {
  std::vector<Group> groups;
  std::unordered_map<std::string_view, std::size_t> by_name;
  Group* current = nullptr;
  // Each pass takes the text up to the next '\n', or the rest when none is left, and advances
  // `text` past it, so the last line needs no newline.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Strips the carriage return of a CRLF line ending, so "Name=x\r\n" gives "x".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (line.starts_with(BOM)) line.remove_prefix(BOM.size());
    line = trim(line);
    // A '#' starts a comment only as the first character of the trimmed line.
    if (line.empty() || line.front() == '#') continue;

    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      // A header without ']' is skipped and leaves `current` unchanged, so the lines after it
      // still go to the previous group.
      if (close == std::string_view::npos) continue;
      // Text after the first ']' is ignored: "[Desktop Entry] x" names "Desktop Entry".
      const std::string_view name = line.substr(1, close - 1);
      const bool is_main = name == MAIN_GROUP;
      if (!is_main && !name.starts_with(ACTION_PREFIX)) {
        // Clearing `current` drops every line of an unknown group until the next kept header.
        current = nullptr;
        continue;
      }
      // A repeated header reopens the existing group, so its lines merge by the same key rules.
      // `current` is taken after push_back, so it never points into storage freed by a
      // reallocation.
      auto [it, added] = by_name.try_emplace(name, groups.size());
      if (added) groups.push_back(Group{name, is_main, {}, {}});
      current = &groups[it->second];
      continue;
    }
    if (current == nullptr) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));

    const std::size_t open = key.find('[');
    // A key counts as localized only when it has a '[' and ends in ']'. "Name[de" stays a plain
    // key that no key list holds, so the line is dropped.
    const bool localized = open != std::string_view::npos && key.back() == ']';
    const std::string_view plain_key = localized ? key.substr(0, open) : key;
    if (current->is_main ? !is_one_of(plain_key, MAIN_KEYS) : !is_one_of(plain_key, ACTION_KEYS)) continue;
    if (localized) {
      // The text between the first '[' and the final ']'. For "Name[de_DE]", open is 4 and the
      // size is 11, so substr(5, 5) gives "de_DE".
      const std::string_view locale = key.substr(open + 1, key.size() - open - 2);
      for (std::size_t i = 0; i < locales.size(); ++i) {
        // Only exact matches count. With candidates ["de_DE", "de"], "Name[de]" is stored as
        // candidate 1; a locale that is not a candidate is dropped here.
        if (locales[i] == locale) {
          current->set_localized(key.substr(0, open), i, value);
          break;
        }
      }
      // Localized lines never reach set_plain, so "Name[xx]" cannot fill "Name".
      continue;
    }
    current->set_plain(key, value);
  }
  return groups;
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string_view entry_type_name(EntryType type) {
  switch (type) {
    case EntryType::Application:
      return "Application";
    case EntryType::Link:
      return "Link";
    case EntryType::Directory:
      return "Directory";
    case EntryType::Other:
      break;
  }
  return "Other";
}

std::vector<std::string> locale_candidates_of(std::string_view locale) {
  if (locale == "C" || locale == "POSIX") return {};
  std::string_view modifier;
  if (const std::size_t at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  // The encoding is cut after the modifier and never appears in a candidate. "de_DE.UTF-8@euro"
  // gives modifier "euro", country "DE" and lang "de", so the candidates are "de_DE@euro",
  // "de_DE", "de@euro" and "de".
  if (const std::size_t dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
  std::string_view country;
  if (const std::size_t us = locale.find('_'); us != std::string_view::npos) {
    country = locale.substr(us + 1);
    locale = locale.substr(0, us);
  }
  const std::string lang(locale);
  std::vector<std::string> out;
  auto add = [&](std::string c) {
    // Skips an empty candidate: "@euro" has an empty language and yields only "@euro".
    if (!c.empty()) out.push_back(std::move(c));
  };
  if (!country.empty() && !modifier.empty()) add(lang + "_" + std::string(country) + "@" + std::string(modifier));
  if (!country.empty()) add(lang + "_" + std::string(country));
  if (!modifier.empty()) add(lang + "@" + std::string(modifier));
  add(lang);
  return out;
}

std::vector<std::string> locale_candidates(const EnvLookup& env) {
  // The first variable that is set and non-empty after trimming decides alone. An empty LC_ALL
  // falls through to LC_MESSAGES, but LC_ALL=C stops the search with no candidates.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = env(name);
    if (!v) continue;
    const std::string_view t = trim(*v);
    if (!t.empty()) return locale_candidates_of(t);
  }
  return {};
}

std::string unescape_string(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // A backslash that ends the value has nothing to escape and is kept.
    if (c != '\\' || i + 1 == value.size()) {
      out.push_back(c);
      continue;
    }
    const char next = value[i + 1];
    switch (next) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      // An unknown escape keeps both characters, so "\x" stays "\x".
      default:
        out.push_back('\\');
        out.push_back(next);
    }
    ++i;  // the escaped character is consumed with its backslash
  }
  return out;
}

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  std::string item;
  auto flush = [&] {
    const std::string text = unescape_string(item);
    const std::string_view t = trim(text);
    if (!t.empty()) items.emplace_back(t);
    item.clear();
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      if (value[i + 1] == ';') {
        // The escaped ';' goes into the item as a plain ';', which unescape_string leaves alone:
        // "a\;b;c" gives "a;b" and "c".
        item.push_back(';');
      } else {
        // Kept for unescape_string, which reads the pair as one escape.
        item.push_back(c);
        item.push_back(value[i + 1]);
      }
      ++i;
    } else if (c == ';') {
      flush();
    } else {
      item.push_back(c);
    }
  }
  // The last item needs no closing ';'. After a trailing ';' this item is empty and flush drops
  // it.
  flush();
  return items;
}

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text, const std::string& id, const std::string& path,
                                                const std::vector<std::string>& locales) {
  const std::vector<Group> groups = read_groups(text, locales);
  const Group* main = nullptr;
  for (const auto& g : groups) {
    // Groups are merged by name, so at most one group matches.
    if (g.name == MAIN_GROUP) main = &g;
  }
  // A main group with none of the known keys still gives an entry, with every field at its
  // default.
  if (main == nullptr) return std::nullopt;

  DesktopEntry e;
  e.id = id;
  e.path = path;
  e.type = type_of(main->raw("Type"));
  e.name = main->localized_string("Name");
  e.generic_name = main->localized_string("GenericName");
  e.comment = main->localized_string("Comment");
  // Keywords take the localized raw value and are split before unescaping, so a "\;" inside a
  // keyword is not read as a separator.
  if (auto kw = main->raw_localized("Keywords")) e.keywords = split_list(*kw);
  e.icon = main->string("Icon");
  // An empty Exec counts as missing, and is_visible in the index drops such an entry.
  e.exec = non_empty(main->string("Exec"));
  e.try_exec = main->string("TryExec");
  e.categories = main->list("Categories");
  e.mime_types = main->list("MimeType");
  e.only_show_in = main->list("OnlyShowIn");
  e.not_show_in = main->list("NotShowIn");
  e.startup_wm_class = main->string("StartupWMClass");
  e.no_display = main->is_true("NoDisplay");
  e.hidden = main->is_true("Hidden");
  e.terminal = main->is_true("Terminal");
  e.flatpak_app_id = non_empty(main->string("X-Flatpak"));
  // Without X-Flatpak, a file whose path lies under a Flatpak export directory takes its
  // desktop-file id as its app id.
  if (!e.flatpak_app_id && path.find("/flatpak/exports/") != std::string::npos) e.flatpak_app_id = id;

  // Actions keep the order in which their headers first appear. Merging by header name leaves one
  // action per name.
  for (const auto& g : groups) {
    if (!g.name.starts_with(ACTION_PREFIX)) continue;
    e.actions.push_back(DesktopAction{std::string(g.name.substr(ACTION_PREFIX.size())), g.localized_string("Name"),
                                      non_empty(g.string("Exec"))});
  }
  return e;
}

}  // namespace vesk::host
