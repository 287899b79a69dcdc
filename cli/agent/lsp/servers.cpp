// The table of known language servers and the search for their programs.
#include "cli/agent/lsp/servers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "base/text.hpp"

namespace tovrin::agent::lsp {
namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

namespace {

std::optional<std::string> lsp_env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool lsp_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool lsp_path_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

Json lsp_rust_analyzer_options() {
  return Json{{"cargo", {{"buildScripts", {{"enable", false}}}, {"targetDir", "{tmp}/rust-analyzer"}}},
              {"procMacro", {{"enable", false}}},
              {"checkOnSave", false},
              {"cachePriming", {{"enable", false}}},
              {"files", {{"watcher", "server"}}}};
}

std::vector<std::pair<std::string, std::string>> lsp_python_extensions() { return {{"py", "python"}, {"pyi", "python"}}; }

}  // namespace

std::vector<LanguageServerSpec> language_servers_known() {
  std::vector<LanguageServerSpec> out;
  LanguageServerSpec rust;
  rust.name = "rust-analyzer";
  rust.label = "Rust";
  rust.extensions = {{"rs", "rust"}};
  rust.programs = {"rust-analyzer", "~/.cargo/bin/rust-analyzer"};
  rust.probe = std::vector<std::string>{"--version"};
  rust.settle = 400ms;
  rust.init_options = lsp_rust_analyzer_options();
  rust.settings = Json{{"rust-analyzer", lsp_rust_analyzer_options()}};
  out.push_back(std::move(rust));

  for (const char* name : {"pyright", "basedpyright"}) {
    LanguageServerSpec py;
    py.name = name;
    py.label = "Python";
    py.extensions = lsp_python_extensions();
    py.programs = {std::string(name) + "-langserver"};
    py.args = {"--stdio"};
    out.push_back(std::move(py));
  }
  LanguageServerSpec pylsp;
  pylsp.name = "pylsp";
  pylsp.label = "Python";
  pylsp.extensions = lsp_python_extensions();
  pylsp.programs = {"pylsp"};
  out.push_back(std::move(pylsp));

  LanguageServerSpec ts;
  ts.name = "typescript-language-server";
  ts.label = "TypeScript and JavaScript";
  ts.extensions = {{"ts", "typescript"},      {"mts", "typescript"}, {"cts", "typescript"},
                   {"tsx", "typescriptreact"}, {"js", "javascript"}, {"mjs", "javascript"},
                   {"cjs", "javascript"},      {"jsx", "javascriptreact"}};
  ts.programs = {"typescript-language-server"};
  ts.args = {"--stdio"};
  ts.settle = 250ms;
  ts.init_options = Json{{"disableAutomaticTypingAcquisition", true}};
  out.push_back(std::move(ts));

  LanguageServerSpec go;
  go.name = "gopls";
  go.label = "Go";
  go.extensions = {{"go", "go"}};
  go.programs = {"gopls", "~/go/bin/gopls"};
  go.env = {{"GOPROXY", "off"}, {"GOTOOLCHAIN", "local"}, {"GOPLSCACHE", "{tmp}/gopls"}};
  out.push_back(std::move(go));

  LanguageServerSpec c;
  c.name = "clangd";
  c.label = "C and C++";
  c.extensions = {{"c", "c"},     {"h", "c"},     {"cc", "cpp"},  {"cpp", "cpp"}, {"cxx", "cpp"},        {"c++", "cpp"},
                  {"hh", "cpp"},  {"hpp", "cpp"}, {"hxx", "cpp"}, {"m", "objective-c"}, {"mm", "objective-cpp"}};
  c.programs = {"clangd", "/Library/Developer/CommandLineTools/usr/bin/clangd",
                "/Applications/Xcode.app/Contents/Developer/Toolchains/XcodeDefault.xctoolchain/usr/bin/clangd",
                "/opt/homebrew/opt/llvm/bin/clangd"};
  c.args = {"--background-index=false", "--log=error", "--pch-storage=memory"};
  c.settle = 0ms;
  out.push_back(std::move(c));
  return out;
}

std::optional<std::string> language_id_for_path(const LanguageServerSpec& spec, const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  for (const auto& [e, id] : spec.extensions)
    if (e == ext) return id;
  return std::nullopt;
}

ProgramSearch program_search_from_environment() { return ProgramSearch{lsp_env_value("HOME"), lsp_env_value("PATH")}; }

std::optional<fs::path> find_server_program(const LanguageServerSpec& spec, const fs::path& folder,
                                            const ProgramSearch& search) {
  for (const std::string& candidate : spec.programs) {
    if (candidate.size() >= 2 && candidate.starts_with("~/")) {
      if (!search.home) continue;
      fs::path p = fs::path(*search.home) / candidate.substr(2);
      if (lsp_executable_file(p)) return p;
      continue;
    }
    if (candidate.starts_with("/")) {
      if (lsp_executable_file(candidate)) return fs::path(candidate);
      continue;
    }
    if (!search.path) continue;
    std::string_view rest = *search.path;
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      // Most entries don't hold the program: look first, and resolve the folder's links
      // (to tell whether it lies inside the project) only where it does.
      if (!entry.empty() && entry.front() == '/' && lsp_executable_file(fs::path(entry) / candidate)) {
        std::error_code ec;
        fs::path dir = fs::canonical(fs::path(entry), ec);
        if (ec) dir = fs::path(entry);
        if (!lsp_path_inside(dir, folder) && lsp_executable_file(dir / candidate)) return dir / candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_server_program(const LanguageServerSpec& spec, const fs::path& folder) {
  return find_server_program(spec, folder, program_search_from_environment());
}

RustupPlaces rustup_places_from_environment() {
  return RustupPlaces{lsp_env_value("CARGO_HOME"), lsp_env_value("RUSTUP_HOME"), lsp_env_value("HOME")};
}

bool toolchain_has_program(const fs::path& toolchain, std::string_view name) {
  struct stat st {};
  const fs::path p = toolchain / "bin" / std::string(name);
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool rustup_proxy_without_component(const LanguageServerSpec& spec, const fs::path& program,
                                    const RustupPlaces& places) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(program, ec);
  bool proxy = !ec && canonical.filename() == "rustup";
  if (!proxy) {
    std::optional<fs::path> cargo_home;
    if (places.cargo_home) cargo_home = fs::path(*places.cargo_home);
    else if (places.home) cargo_home = fs::path(*places.home) / ".cargo";
    struct stat a {}, b {};
    proxy = cargo_home && ::stat(program.c_str(), &a) == 0 &&
            ::stat((*cargo_home / "bin" / "rustup").c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
  if (!proxy) return false;
  fs::path rustup_home;
  if (places.rustup_home) rustup_home = *places.rustup_home;
  else if (places.home) rustup_home = fs::path(*places.home) / ".rustup";
  else return true;
  for (fs::directory_iterator it(rustup_home / "toolchains", ec), end; !ec && it != end; it.increment(ec))
    if (toolchain_has_program(it->path(), spec.name)) return false;
  return true;
}

bool rustup_proxy_without_component(const LanguageServerSpec& spec, const fs::path& program) {
  return rustup_proxy_without_component(spec, program, rustup_places_from_environment());
}

namespace {
fs::path lsp_current_folder() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? fs::path("/") : p;
}
}  // namespace

std::vector<std::string> language_servers_available() {
  const fs::path folder = lsp_current_folder();
  std::vector<std::string> out;
  std::set<std::string> labels;
  for (const LanguageServerSpec& spec : language_servers_known()) {
    if (labels.contains(spec.label)) continue;
    std::optional<fs::path> program = find_server_program(spec, folder);
    if (!program) continue;
    if (spec.probe && rustup_proxy_without_component(spec, *program)) continue;
    labels.insert(spec.label);
    out.push_back(spec.name);
  }
  return out;
}

std::optional<LanguageServerSpec> broken_rustup_proxy_server() {
  const fs::path folder = lsp_current_folder();
  for (LanguageServerSpec& spec : language_servers_known()) {
    if (!spec.probe) continue;
    std::optional<fs::path> program = find_server_program(spec, folder);
    if (program && rustup_proxy_without_component(spec, *program)) return std::move(spec);
  }
  return std::nullopt;
}

}  // namespace tovrin::agent::lsp
