// The model-file search: Ollama's manifests and blobs, LM Studio's downloads
// folder, the Hugging Face cache's snapshots and the hosted model, each walk
// bounded by a count of entries so a huge folder cannot hold the caller.
#include "cli/app/local_models/model_files.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/hosting/status.hpp"
#include "cli/app/local_models/gguf.hpp"
#include "cli/app/local_models/paths.hpp"

namespace tovrin::app::local_models {
namespace fs = std::filesystem;

namespace {

// Entries gone through at most, per walk.
constexpr std::size_t kWalkLimit = 10000;
// The first folder level under `manifests` for models pulled from Ollama's own registry.
constexpr std::string_view kOllamaDefaultRegistry = "registry.ollama.ai";
constexpr std::string_view kModelMediaType = "application/vnd.ollama.image.model";
constexpr std::string_view kProjectorMediaType = "application/vnd.ollama.image.projector";

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

std::optional<fs::path> canonical_vision(const std::optional<fs::path>& found) {
  if (!found) return std::nullopt;
  return canonical_existing_file(*found);
}

std::uint64_t summed_sizes(const std::vector<fs::path>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) {
    const std::uint64_t size = file_size_or_zero(f);
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
  }
  return total;
}

// The blob file name that the first layer of `media_type` names.
std::optional<std::string> ollama_layer_blob(const json::Json& manifest, std::string_view media_type) {
  if (!manifest.is_object()) return std::nullopt;
  auto layers = manifest.find("layers");
  if (layers == manifest.end() || !layers->is_array()) return std::nullopt;
  for (const auto& layer : *layers) {
    if (!layer.is_object()) continue;
    auto type = layer.find("mediaType");
    if (type == layer.end() || !type->is_string() || type->get_ref<const std::string&>() != media_type) continue;
    auto digest = layer.find("digest");
    if (digest == layer.end() || !digest->is_string()) return std::nullopt;
    const auto& d = digest->get_ref<const std::string&>();
    if (d.size() != 71 || !d.starts_with("sha256:")) return std::nullopt;
    for (char c : std::string_view(d).substr(7))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return "sha256-" + d.substr(7);
  }
  return std::nullopt;
}

std::string ollama_name(const std::string& host, const std::string& space, const std::string& model,
                        const std::string& tag) {
  if (host == kOllamaDefaultRegistry) {
    if (space == "library") return fmt::format("{}:{}", model, tag);
    return fmt::format("{}/{}:{}", space, model, tag);
  }
  return fmt::format("{}/{}/{}:{}", host, space, model, tag);
}

std::optional<LocalModelFile> ollama_record(const fs::path& models, const fs::path& tag_entry, std::string name) {
  auto text = read_small_text_file(tag_entry);
  if (!text) return std::nullopt;
  auto manifest = json::parse_strict(*text);
  if (!manifest) return std::nullopt;
  auto blob = ollama_layer_blob(*manifest, kModelMediaType);
  if (!blob) return std::nullopt;
  auto path = canonical_existing_file(models / "blobs" / *blob);
  if (!path || !is_gguf_file(*path)) return std::nullopt;
  LocalModelFile record;
  record.name = std::move(name);
  record.bytes = file_size_or_zero(*path);
  if (auto projector = ollama_layer_blob(*manifest, kProjectorMediaType)) {
    auto vision = canonical_existing_file(models / "blobs" / *projector);
    if (vision && gguf_is_vision_projector(*vision)) record.vision = std::move(vision);
  }
  record.path = *path;
  record.files = {std::move(*path)};
  record.source = LocalSource::ollama;
  return record;
}

// A candidate model file: ".gguf" or ".GGUF", and not a projector.
bool is_model_candidate(const fs::path& entry) {
  const std::string name = entry.filename().native();
  if (!name.ends_with(".gguf") && !name.ends_with(".GGUF")) return false;
  return !contains(ascii_lower(name), "mmproj") && is_file(entry);
}

// Every file of the model a candidate stands for, canonical and in part order;
// nothing when it is a later part or a part is missing.
std::optional<std::vector<fs::path>> model_parts(const fs::path& entry) {
  const std::string name = entry.filename().native();
  const std::string stem = name.substr(0, name.size() - 5);
  auto split = split_gguf_name(stem);
  if (!split) {
    auto file = canonical_existing_file(entry);
    if (!file) return std::nullopt;
    return std::vector<fs::path>{std::move(*file)};
  }
  if (split->part != 1) return std::nullopt;
  std::vector<fs::path> parts;
  for (std::uint32_t n = 1; n <= split->count; ++n) {
    auto part = canonical_existing_file(entry.parent_path() /
                                        fmt::format("{}-{:05}-of-{:05}.gguf", split->prefix, n, split->count));
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// The stem a cache name is made from: the split prefix, else the file stem.
std::string model_stem(const fs::path& entry) {
  const std::string name = entry.filename().native();
  const std::string stem = name.substr(0, name.size() - 5);
  if (auto split = split_gguf_name(stem)) return split->prefix;
  return stem;
}

std::optional<LocalModelFile> file_record(const fs::path& entry, LocalSource source) {
  auto parts = model_parts(entry);
  if (!parts || !is_gguf_file(parts->front())) return std::nullopt;
  LocalModelFile record;
  record.path = parts->front();
  record.bytes = summed_sizes(*parts);
  record.files = std::move(*parts);
  record.vision = canonical_vision(find_vision_file(entry));
  record.source = source;
  return record;
}

void sort_by_name(std::vector<LocalModelFile>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const LocalModelFile& a, const LocalModelFile& b) { return a.name < b.name; });
}

std::string lmstudio_name(const fs::path& models, const fs::path& file) {
  fs::path relative = file.lexically_relative(models);
  if (relative.empty() || *relative.begin() == "..") relative = file;
  std::string name;
  for (const auto& part : relative) {
    if (!name.empty() && !name.ends_with('/')) name += '/';
    name += lossy_path_text(part);
  }
  return name;
}

// An absolute folder named by a key of LM Studio's settings file.
std::optional<fs::path> downloads_folder(const fs::path& settings) {
  auto text = read_small_text_file(settings);
  if (!text) return std::nullopt;
  auto parsed = json::parse_strict(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("downloadsFolder");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  const auto& folder = it->get_ref<const std::string&>();
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  return fs::path(folder);
}

}  // namespace

std::string_view local_source_words(LocalSource source) {
  switch (source) {
    case LocalSource::ollama: return "Ollama";
    case LocalSource::lm_studio: return "LM Studio";
    case LocalSource::hugging_face: return "the Hugging Face cache";
    case LocalSource::hosted: return "your tovrin host";
  }
  return "Ollama";
}

std::optional<SplitName> split_gguf_name(std::string_view stem) {
  const std::size_t of = stem.rfind("-of-");
  if (of == std::string_view::npos) return std::nullopt;
  const auto digits5 = [](std::string_view s) {
    return s.size() == 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view count = stem.substr(of + 4);
  const std::string_view before = stem.substr(0, of);
  if (!digits5(count) || before.size() < 6 || before[before.size() - 6] != '-' ||
      !digits5(before.substr(before.size() - 5)))
    return std::nullopt;
  const auto number = [](std::string_view s) {
    std::uint32_t n = 0;
    for (char c : s) n = n * 10 + std::uint32_t(c - '0');
    return n;
  };
  return SplitName{std::string(before.substr(0, before.size() - 6)), number(before.substr(before.size() - 5)),
                   number(count)};
}

bool is_excluded_model_name(std::string_view name) {
  const std::string lower = ascii_lower(std::string(name));
  return contains(lower, "guard") || contains(lower, "shieldgemma") || contains(lower, "embed") ||
         contains(lower, "rerank");
}

std::string hf_quant_name(std::string_view repo, std::string_view stem) {
  std::string_view base = repo;
  if (base.ends_with("-GGUF") || base.ends_with("-gguf")) base.remove_suffix(5);
  const std::string prefix = ascii_lower(std::string(base)) + "-";
  const bool ascii = std::all_of(stem.begin(), stem.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && stem.size() > prefix.size() && ascii_lower(std::string(stem.substr(0, prefix.size()))) == prefix)
    return std::string(stem.substr(prefix.size()));
  return std::string(stem);
}

std::vector<LocalModelFile> ollama_model_files(const fs::path& models) {
  std::vector<LocalModelFile> out;
  std::size_t tags = 0;
  for (const auto& host : sorted_folder_entries(models / "manifests")) {
    for (const auto& space : sorted_folder_entries(host)) {
      for (const auto& model : sorted_folder_entries(space)) {
        for (const auto& tag : sorted_folder_entries(model)) {
          if (++tags > kWalkLimit) return out;
          std::string name = ollama_name(lossy_path_text(host.filename()), lossy_path_text(space.filename()),
                                         lossy_path_text(model.filename()), lossy_path_text(tag.filename()));
          if (contains(ascii_lower(name), "cloud")) continue;
          if (auto record = ollama_record(models, tag, std::move(name))) out.push_back(std::move(*record));
        }
      }
    }
  }
  return out;
}

std::vector<LocalModelFile> lmstudio_model_files(const fs::path& models) {
  std::vector<LocalModelFile> out;
  std::vector<std::pair<fs::path, int>> stack{{models, 0}};
  std::size_t seen = 0;
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    for (const auto& entry : sorted_folder_entries(folder)) {
      if (++seen > kWalkLimit) {
        sort_by_name(out);
        return out;
      }
      if (is_folder(entry)) {
        if (depth <= 2) stack.emplace_back(entry, depth + 1);
        continue;
      }
      if (!is_model_candidate(entry)) continue;
      if (auto record = file_record(entry, LocalSource::lm_studio)) {
        record->name = lmstudio_name(models, entry);
        out.push_back(std::move(*record));
      }
    }
  }
  sort_by_name(out);
  return out;
}

std::vector<LocalModelFile> hf_cache_model_files(const fs::path& hub) {
  std::vector<LocalModelFile> out;
  std::set<fs::path> paths;
  std::size_t seen = 0;
  for (const auto& repo_folder : sorted_folder_entries(hub)) {
    const std::string folder_name = lossy_path_text(repo_folder.filename());
    if (folder_name.size() <= 7 || !folder_name.starts_with("models--")) continue;
    const std::string rest = folder_name.substr(8);
    const std::size_t dashes = rest.find("--");
    if (dashes == std::string::npos) continue;
    const std::string owner = rest.substr(0, dashes);
    const std::string repo = rest.substr(dashes + 2);
    for (const auto& revision : sorted_folder_entries(repo_folder / "snapshots")) {
      for (const auto& entry : sorted_folder_entries(revision)) {
        if (++seen > kWalkLimit) {
          sort_by_name(out);
          return out;
        }
        if (!is_model_candidate(entry)) continue;
        auto record = file_record(entry, LocalSource::hugging_face);
        if (!record || !paths.insert(record->path).second) continue;
        record->name = fmt::format("{}/{}:{}", owner, repo, hf_quant_name(repo, lossy_path_text(model_stem(entry))));
        out.push_back(std::move(*record));
      }
    }
  }
  sort_by_name(out);
  return out;
}

std::optional<HostedModel> hosted_model_file(const fs::path& home) {
  // The status is read as hosting writes it: a file its own reader refuses names no model.
  auto text = read_small_text_file(home / "host-status.json");
  if (!text) return std::nullopt;
  auto status = hosting::host_status_from_json(*text);
  if (!status || !status->file) return std::nullopt;
  auto path = canonical_existing_file(*status->file);
  if (!path) return std::nullopt;
  return HostedModel{std::move(*path), std::move(status->model)};
}

fs::path lmstudio_models_folder(const fs::path& user_home) {
  fs::path lm_home = user_home / ".lmstudio";
  if (auto pointer = read_small_text_file(user_home / ".lmstudio-home-pointer")) {
    const std::string_view target = trim_white_space(*pointer);
    if (!target.empty() && target.front() == '/') lm_home = fs::path(std::string(target));
  }
  if (auto folder = downloads_folder(lm_home / "settings.json")) return *folder;
  if (auto folder = downloads_folder(lm_home / ".internal" / "app-settings.json")) return *folder;
  return lm_home / "models";
}

std::vector<LocalModelFile> keep_first_listed(std::vector<LocalModelFile> records) {
  // The first record of a path keeps its place; the names no model of one's own goes by are left out.
  std::vector<LocalModelFile> kept;
  std::set<fs::path> seen;
  for (auto& record : records) {
    if (!seen.insert(record.path).second || is_excluded_model_name(record.name)) continue;
    kept.push_back(std::move(record));
  }
  return kept;
}

std::vector<LocalModelFile> local_model_files(const LocalModelFolders& folders) {
  std::vector<LocalModelFile> all;
  const auto append = [&all](std::vector<LocalModelFile> more) {
    for (auto& record : more) all.push_back(std::move(record));
  };
  if (folders.ollama) append(ollama_model_files(*folders.ollama));
  if (folders.lmstudio) append(lmstudio_model_files(*folders.lmstudio));
  for (const auto& hub : folders.huggingface_hub) append(hf_cache_model_files(hub));

  std::vector<LocalModelFile> kept = keep_first_listed(std::move(all));

  if (!folders.home) return kept;
  auto hosted = hosted_model_file(*folders.home);
  if (!hosted) return kept;
  auto same = std::find_if(kept.begin(), kept.end(), [&](const LocalModelFile& r) { return r.path == hosted->path; });
  if (same != kept.end()) {
    std::rotate(kept.begin(), same, same + 1);
    return kept;
  }
  if (!is_gguf_file(hosted->path)) return kept;
  LocalModelFile record;
  record.name = hosted->name ? *hosted->name : lossy_path_text(hosted->path.filename());
  record.path = hosted->path;
  record.files = {hosted->path};
  record.vision = canonical_vision(find_vision_file(hosted->path));
  record.bytes = file_size_or_zero(hosted->path);
  record.source = LocalSource::hosted;
  kept.insert(kept.begin(), std::move(record));
  return kept;
}

}  // namespace tovrin::app::local_models
