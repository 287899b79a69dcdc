// QR symbols from libqrencode, rendered two module rows to a character.
#include "cli/app/terminal/qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "cli/tui/draw/theme.hpp"
#include "cli/tui/term/term.hpp"

namespace tovrin::app {
namespace {

constexpr int kQuietZone = 4;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
  void operator()(QRinput* input) const { QRinput_free(input); }
};

// The encoder picks the segment modes and the smallest version; an empty text
// goes through QRinput, since QRcode_encodeString refuses it.
std::unique_ptr<QRcode, QrFree> encode(std::string_view link) {
  if (link.empty()) {
    std::unique_ptr<QRinput, QrFree> input(QRinput_new2(0, QR_ECLEVEL_L));
    if (!input) return nullptr;
    return std::unique_ptr<QRcode, QrFree>(QRcode_encodeInput(input.get()));
  }
  if (link.find('\0') != std::string_view::npos) {
    // A NUL byte would end the C string: encode every byte as 8-bit data.
    return std::unique_ptr<QRcode, QrFree>(QRcode_encodeData(int(link.size()),
                                                             reinterpret_cast<const unsigned char*>(link.data()), 0,
                                                             QR_ECLEVEL_L));
  }
  const std::string text(link);
  return std::unique_ptr<QRcode, QrFree>(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1));
}

}  // namespace

std::optional<Error> qr_symbol_failure(int errno_value) {
  if (errno_value == ERANGE) return std::nullopt;
  // The library's loader says ENOSYS when libqrencode isn't on this computer.
  if (errno_value == ENOSYS) return Error("the QR code library (libqrencode.so.4) can't be loaded");
  if (errno_value == 0) return Error("the QR code library made no code and gave no reason");
  return Error::from_errno(errno_value);
}

Result<std::optional<std::vector<std::string>>> qr_lines(std::string_view link, bool plain) {
  errno = 0;
  auto code = encode(link);
  if (!code) {
    const int why = errno;
    if (std::optional<Error> failed = qr_symbol_failure(why)) return std::unexpected(std::move(*failed));
    return std::optional<std::vector<std::string>>();
  }
  const int width = code->width;
  const int side = width + 2 * kQuietZone;
  auto dark = [&](int row, int col) {
    row -= kQuietZone;
    col -= kQuietZone;
    if (row < 0 || col < 0 || row >= width || col >= width) return false;
    return (code->data[row * width + col] & 1) != 0;
  };
  std::vector<std::string> lines;
  const bool palette_256 = !plain && tui::terminal_needs_256_colours();
  for (int row = 0; row < side; row += 2) {
    std::string line;
    for (int col = 0; col < side; ++col) {
      const bool up = dark(row, col);
      const bool down = row + 1 < side && dark(row + 1, col);
      line += up && down ? "\u2588" : up ? "\u2580" : down ? "\u2584" : " ";
    }
    lines.push_back(plain ? std::move(line) : tui::qr_line_paint(line, palette_256));
  }
  return std::optional<std::vector<std::string>>(std::move(lines));
}

}  // namespace tovrin::app
