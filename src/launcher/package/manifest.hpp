// The package manifest: the TOML file every package carries, read into its
// normalised form `Manifest`, plus the launch-time rule that refuses manifests
// which try to choose their own filesystem access.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::package {

enum class EntrypointType { Gui, Cli, Both };

// `[entrypoint]`: the program to start, relative to the payload root.
struct Entrypoint {
  std::string bin;
  EntrypointType type = EntrypointType::Gui;
  std::optional<std::string> gui_bin;
  std::optional<std::string> cli_bin;

  // `type` is gui, or both with `gui-bin` given or `bin` non-empty.
  bool offers_gui() const;
  // `type` is cli, or both with `cli-bin` given or `bin` non-empty.
  bool offers_cli() const;
};

enum class PortalPolicy { ViaHost, Deny };

struct Net {
  std::string mode = "off";
  std::vector<std::string> hosts;
};

struct Fs {
  std::vector<std::string> read;
  std::vector<std::string> write;
};

struct Sandbox {
  std::string seccomp = "vesk-default";
  Net net;
  Fs fs;
  std::map<std::string, std::string> services;  // service name -> requirement text
  std::map<std::string, PortalPolicy> portals;  // portal name -> policy
};

enum class ContinuityFacet { Presentation, Semantic };

struct ContinuityContract {
  std::vector<ContinuityFacet> required;
};

// The normalised manifest; read-only once loaded.
struct Manifest {
  std::string id;
  std::string version;
  std::string kind = "app";
  std::optional<std::string> name;
  std::optional<std::string> category;
  std::optional<std::string> icon;
  std::optional<std::string> runtime;
  Entrypoint entrypoint;
  Sandbox sandbox;
  std::vector<std::string> cli_commands;
  std::vector<std::string> provides_ext;
  std::vector<std::string> provides_mime;
  std::vector<std::string> provides_schemes;
  std::optional<ContinuityContract> continuity;
};

struct ManifestError {
  enum class Kind { Read, Parse };
  Kind kind;
  std::string path;    // Read: the path as given (display text)
  std::string detail;  // Read: the system error text; Parse: the TOML reader's message

  std::string message() const;
};

// Reads, parses and normalises the manifest at `path`.
std::expected<Manifest, ManifestError> load_manifest(const std::filesystem::path& path);

// Parses and normalises manifest text (the second and third steps of load_manifest).
std::expected<Manifest, ManifestError> parse_manifest(std::string_view text);

// Normalisation of the provider lists; entries that fail are dropped.
std::vector<std::string> normalise_ext(const std::vector<std::string>& entries);
std::vector<std::string> normalise_mime(const std::vector<std::string>& entries);
std::vector<std::string> normalise_schemes(const std::vector<std::string>& entries);

// Mount point of the per-app directory inside the sandbox.
inline constexpr std::string_view APP_DIR_MOUNT = "/run/vesk/app";

// A manifest that declares `[sandbox.fs]` lists.
struct FsDeclared {
  enum class Form { Write, Read };
  Form form;
  std::string package_id;
  std::string first_entry;

  std::string message() const;
};

// Refuses a manifest whose `sandbox.fs.write` (first) or `sandbox.fs.read` is non-empty.
std::expected<void, FsDeclared> check_no_fs_block(const Manifest& manifest);

}  // namespace vesk::package
