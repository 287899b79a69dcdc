// The model file hosting picks by itself, and whether it fits.
#include "cli/app/hosting/host_pick.hpp"

#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/hosting/host_launch.hpp"
#include "cli/app/settings/command_helpers.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace {

// The repository a cache file lies in, as ORG/NAME: from its folder
// `models--ORG--NAME/blobs` (or `/snapshots/REV`), else from its cache name.
std::optional<std::string> pick_repository_of(const local_models::LocalModelFile& file) {
  const fs::path folder = file.path.parent_path();
  fs::path repo_folder;
  if (folder.filename() == "blobs") repo_folder = folder.parent_path();
  else if (folder.parent_path().filename() == "snapshots") repo_folder = folder.parent_path().parent_path();
  const std::string name = repo_folder.filename().string();
  if (name.starts_with("models--")) {
    const std::string rest = name.substr(8);
    const std::size_t dashes = rest.find("--");
    if (dashes != std::string::npos) return rest.substr(0, dashes) + "/" + rest.substr(dashes + 2);
  }
  const std::size_t colon = file.name.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return file.name.substr(0, colon);
}

std::string pick_repository_of_source(const std::string& source) { return source.substr(0, source.find(':')); }

// Whether the blob is the file of its repository's current revision.
bool pick_current_revision_holds(const fs::path& blob) {
  if (blob.parent_path().filename() != "blobs") return false;
  const fs::path repo = blob.parent_path().parent_path();
  auto main = files::read_file(repo / "refs" / "main", 4096);
  if (!main) return false;
  const std::string revision(trim_white_space(*main));
  // A revision is a plain name: never a way out of the snapshots folder.
  if (!is_plain_name(revision) || revision == "." || revision == "..") return false;
  return folder_holds_path(repo / "snapshots" / revision, blob);
}

bool pick_same_name(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::string pick_size(std::uint64_t bytes) { return gigabytes_text(bytes); }

}  // namespace

std::vector<std::string> host_args_after_command(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "host" || args[i] == "grow") return std::vector<std::string>(args.begin() + long(i) + 1, args.end());
  return {};
}

fs::path hf_snapshot_path(const fs::path& path) {
  if (path.parent_path().filename() != "blobs") return path;
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return path;
  auto found = find_in_snapshots(path.parent_path().parent_path() / "snapshots", target);
  return found ? *found : path;
}

std::vector<ListedModel> listed_models_served(const proto::ModelList& list,
                                              const std::vector<central::NetworkModel>& served) {
  std::vector<ListedModel> listed;
  for (const auto& model : served) {
    if (!model.sha256) continue;
    const proto::ListedFile* file = list.find(*model.sha256);
    if (!file) continue;
    const std::string repo_name = file->from.substr(file->from.rfind('/') + 1);
    const std::string stem = fs::path(file->file).stem().string();
    ListedModel entry{file->model, file->from + ":" + local_models::hf_quant_name(repo_name, stem), file->file};
    if (std::find(listed.begin(), listed.end(), entry) == listed.end()) listed.push_back(std::move(entry));
  }
  return listed;
}

Result<local_models::LocalModelFile> host_model_file_find(const std::vector<ListedModel>& listed,
                                                          const std::vector<local_models::LocalModelFile>& local) {
  if (listed.empty())
    return fail(
        "tovrin host needs a model's file the first time; after that, a plain tovrin host starts the same way: tovrin "
        "host --gguf FILE, the GGUF file of a model the public network serves, in a Hugging Face cache. No computer "
        "there serves one right now, so tovrin can't say which: tovrin models lists them while one does");
  std::optional<std::string> other_revision;
  for (const auto& model : listed) {
    const std::string repo = pick_repository_of_source(model.source);
    if (!is_plain_name(repo, '/')) continue;
    bool any = false;
    for (const auto& file : local) {
      if (file.source != local_models::LocalSource::hugging_face || pick_repository_of(file) != repo) continue;
      any = true;
      const bool matches = model.file ? pick_same_name(hf_snapshot_path(file.path).filename().string(), *model.file)
                                      : pick_current_revision_holds(file.path);
      if (matches) return file;
    }
    if (any && !other_revision) other_revision = model.name;
  }
  std::string names;
  for (const auto& model : listed) names += (names.empty() ? "" : ", ") + model.name;
  const std::string lead =
      other_revision
          ? fmt::format("the copy of {} in this computer's Hugging Face cache isn't the file the network serves (another "
                        "revision)",
                        *other_revision)
          : std::string("tovrin host needs a model's file the first time; after that, a plain tovrin host starts the "
                        "same way");
  const std::string missing = listed.size() == 1 ? "it isn't in this computer's Hugging Face cache"
                                                 : "none of them is in this computer's Hugging Face cache";
  std::string hint;
  const std::string& source = listed.front().source;
  const std::size_t slash = source.find('/'), colon = source.find(':');
  if (slash != std::string::npos && colon != std::string::npos && slash < colon && colon + 1 <= source.size() &&
      !std::string_view(source).substr(colon + 1).starts_with('-')) {
    const std::string repo = source.substr(0, colon), quant = source.substr(colon + 1);
    hint = fmt::format(
        ". To get {}, a download of many GB, with Hugging Face's tool (pipx install huggingface_hub, after brew install "
        "pipx on a Mac or sudo apt install pipx on Ubuntu, then pipx ensurepath; a new terminal sees hf): hf download "
        "{} --include \"*{}*\" --include \"mmproj-F16.gguf\" (its vision file, where it has one), then tovrin host "
        "again; it says whether the model fits this computer's memory",
        source, repo, quant);
  }
  return fail(fmt::format("{}. The public network serves {}, and {}{}. Or name its file in a Hugging Face cache "
                          "elsewhere: tovrin host --gguf FILE, or set HF_HUB_CACHE to that cache",
                          lead, outside_line(names), missing, outside_line(hint)));
}

std::optional<std::string> host_fit_message(const local_models::LocalModelFile& file,
                                            const std::optional<local_models::ModelShape>& shape,
                                            bool window_requested, std::uint32_t requested_window,
                                            const local_models::MemoryBudget& budget) {
  if (!shape) return std::nullopt;
  const std::string lead =
      fmt::format("{} is on this computer, in {} ({}), but", outside_line(file.name),
                  local_models::local_source_words(file.source), pick_size(file.bytes));
  // The window fit's own arithmetic: saturating, so a file's huge counts never wrap into a fit.
  if (!window_requested) {
    const std::uint32_t window = shape->context_length == 0 ? 1 : std::min<std::uint32_t>(shape->context_length, 8192);
    const std::uint64_t needed = local_models::with_spare(local_models::window_need(*shape, window));
    if (needed <= budget.budget_bytes) return std::nullopt;
    return fmt::format(
        "{} it doesn't fit here: with a window of {} tokens it needs {} with 15% to spare, and tovrin gives models {} "
        "here. Name a smaller model's file: tovrin host --gguf FILE",
        lead, digits_with_commas(window), pick_size(needed), pick_size(budget.budget_bytes));
  }
  const std::uint32_t window = std::min(shape->context_length, requested_window);
  const std::uint64_t needed = local_models::with_spare(local_models::window_need(*shape, window));
  if (needed <= budget.total_bytes) return std::nullopt;
  return fmt::format("{} {}", lead, local_models::engine_window_fit(*shape, window, budget));
}

}  // namespace tovrin::app::hosting
