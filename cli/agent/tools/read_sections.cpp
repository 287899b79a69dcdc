// The read tool's kept outputs and pictures.
#include "cli/agent/tools/read_sections.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/pictures.hpp"
#include "cli/agent/tools/read.hpp"

namespace tovrin::tools {

Result<std::string> read_whole_file(const fs::path& path) {
  // O_NONBLOCK: a named pipe at the path must not hold the reader waiting for a
  // writer. Only a regular file is read, as the project's files are.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno ? errno : ENOENT;
    // A socket refuses the open (ENXIO): say what stands there.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return std::unexpected(files::not_regular_file_error(st.st_mode));
    return std::unexpected(Error::from_errno(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(Error::from_errno(err));
  }
  // A folder is the system's EISDIR, as reading it would say.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(files::not_regular_file_error(st.st_mode));
  }
  // A read that fails part way (an I/O error) is an error, not a shorter text.
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  auto text = files::read_descriptor(fd, std::numeric_limits<std::size_t>::max(), size);
  ::close(fd);
  return text;
}

Section run_output_section(ToolContext& ctx, const std::string& path, const ReadArgs& args) {
  std::string rest = path.substr(4);
  std::string low(trim_white_space(rest));
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (low.size() >= 2 && low.starts_with("bg")) {
    if (auto id = read_run_output_ref(rest)) {
      std::optional<std::size_t> from;
      if (args.from_given) from = args.from;
      std::size_t lines = args.lines_given ? args.lines : 100;
      std::optional<std::string> text;
      if (ctx.background_view) text = ctx.background_view(*id, from, lines);
      if (text) return {"the output of " + *id, *text, true};
      return {path, "there's no background command " + *id, false};
    }
  }
  // A step is a decimal number of 32 bits, leading zeros and one "+" allowed.
  std::string_view n = trim_white_space(rest);
  if (n.starts_with('+')) n.remove_prefix(1);
  std::optional<std::uint32_t> step;
  if (!n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t value = 0;
    for (char c : n) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 0xFFFFFFFFu) break;
    }
    if (value <= 0xFFFFFFFFu) step = static_cast<std::uint32_t>(value);
  }
  if (step) {
    auto it = ctx.kept_outputs.find(*step);
    if (it != ctx.kept_outputs.end())
      return {"the output of step " + rest, numbered_lines(it->second, args.from, args.lines), true};
  }
  return {path, "no command ran at step " + rest, false};
}

Section picture_section(ToolContext& ctx, const std::string& path, const std::string& bytes) {
  PictureKind format = *picture_kind_of_bytes(bytes);
  std::string_view fname = picture_format_name(format);
  std::string label = fmt::format("a picture ({})", fname);
  if (auto size = picture_dimensions(bytes, format))
    label = fmt::format("a picture ({}, {}\u00d7{})", fname, size->first, size->second);
  if (ctx.picture_setting == PictureRule::text_only)
    return {path, path + " is " + label + ", and you read text only, so it can't be shown to you", false};
  if (ctx.picture_setting == PictureRule::not_public)
    return {path, path + " is " + label + ", and no picture goes to the public network, so it can't be shown to you here",
            false};
  auto prepared = picture_prepare(bytes, path);
  if (auto* msg = std::get_if<std::string>(&prepared)) return {path, *msg, false};
  Picture pic = std::get<Picture>(std::move(prepared));
  std::size_t total = picture_data_url(pic).size();
  for (const auto& p : ctx.pending_pictures) total += picture_data_url(p).size();
  if (total > 3145728)
    return {path,
            path + " is " + label +
                ", and it wasn't opened: this step's pictures fill what one request holds; read it in a step of its own",
            false};
  std::string scaled =
      pic.scaled ? fmt::format(", scaled down from {}\u00d7{}", pic.unscaled_width, pic.unscaled_height) : std::string();
  std::string text = fmt::format(
      "{} is a picture ({}, {}\u00d7{}{}, about {} tokens): it follows this step's results, for you to look at", path,
      fname, pic.width, pic.height, scaled, digits_with_commas(picture_token_estimate(pic)));
  std::string title = fmt::format("{} (a picture, {}\u00d7{})", path, pic.width, pic.height);
  ctx.pending_pictures.push_back(std::move(pic));
  return {title, text, true};
}

}  // namespace tovrin::tools
