// Text encodings by the labels web pages declare: the label table of the web's
// encoding standard, each encoding decoded through iconv (glibc), malformed
// input as U+FFFD. Nothing is guessed from the bytes.
#include "cli/agent/fetch/encodings.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <utility>

#include "base/text.hpp"

namespace tovrin::agent::fetch {
namespace {

struct EncodingLabels {
  std::string_view iconv_name;  // "" for UTF-8, "replacement" and "x-user-defined", decoded here
  std::string_view name;
  std::initializer_list<std::string_view> labels;
};

// The standard's labels, each list led by the encoding's own name.
const std::array<EncodingLabels, 40>& encoding_table() {
  static const std::array<EncodingLabels, 40> table{{
      {"", "utf-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"IBM866", "ibm866", {"866", "cp866", "csibm866", "ibm866"}},
      {"ISO-8859-2", "iso-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
        "latin2"}},
      {"ISO-8859-3", "iso-8859-3",
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
        "latin3"}},
      {"ISO-8859-4", "iso-8859-4",
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
        "latin4"}},
      {"ISO-8859-5", "iso-8859-5",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
        "iso_8859-5:1988"}},
      {"ISO-8859-6", "iso-8859-6",
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
        "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
      {"ISO-8859-7", "iso-8859-7",
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
        "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8", "iso-8859-8",
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
        "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {"ISO-8859-8", "iso-8859-8-i", {"csiso88598i", "iso-8859-8-i", "logical"}},
      {"ISO-8859-10", "iso-8859-10",
       {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", "iso-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", "iso-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15", "iso-8859-15",
       {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"ISO-8859-16", "iso-8859-16", {"iso-8859-16"}},
      {"KOI8-R", "koi8-r", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", "koi8-u", {"koi8-ru", "koi8-u"}},
      {"MACINTOSH", "macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"CP874", "windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"CP1250", "windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"CP1251", "windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"CP1252", "windows-1252",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
        "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
        "x-cp1252"}},
      {"CP1253", "windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"CP1254", "windows-1254",
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
        "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"CP1255", "windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"CP1256", "windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"CP1257", "windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"CP1258", "windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"MAC-CYRILLIC", "x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {"GB18030", "gbk",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
      {"GB18030", "gb18030", {"gb18030"}},
      {"BIG5-HKSCS", "big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", "euc-jp", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", "iso-2022-jp", {"csiso2022jp", "iso-2022-jp"}},
      {"CP932", "shift_jis",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"CP949", "euc-kr",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
        "ksc5601", "ksc_5601", "windows-949"}},
      {"", "replacement",
       {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
      {"UTF-16BE", "utf-16be", {"unicodefffe", "utf-16be"}},
      {"UTF-16LE", "utf-16le",
       {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"", "x-user-defined", {"x-user-defined"}},
  }};
  return table;
}

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Decodes through iconv; a byte that doesn't decode gives U+FFFD and is skipped.
std::string iconv_decode(std::string_view iconv_name, std::string_view bytes) {
  const std::string from(iconv_name);
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == iconv_t(-1)) return to_valid_utf8(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  char buffer[16384];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, std::size_t(o - buffer));
    if (r != std::size_t(-1)) continue;
    if (errno == E2BIG) continue;
    out += kReplacementUtf8;  // malformed (EILSEQ) or cut short at the end (EINVAL)
    if (errno == EINVAL) break;
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* o = buffer;
  std::size_t o_left = sizeof buffer;
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buffer, std::size_t(o - buffer));
  iconv_close(cd);
  return out;
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  const std::string l = ascii_lower(trim_white_space(label));
  for (const EncodingLabels& e : encoding_table())
    for (std::string_view known : e.labels)
      if (known == l) return e.name;
  return std::nullopt;
}

std::string decode_with_encoding(std::string_view encoding, std::string_view bytes) {
  // A byte-order mark overrides the label and is taken off.
  if (bytes.starts_with("\xEF\xBB\xBF")) return to_valid_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) return iconv_decode("UTF-16BE", bytes.substr(2));
  if (bytes.starts_with("\xFF\xFE")) return iconv_decode("UTF-16LE", bytes.substr(2));
  if (encoding == "utf-8") return to_valid_utf8(bytes);
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacementUtf8);
  if (encoding == "x-user-defined") {
    std::string out;
    for (unsigned char c : bytes) {
      if (c < 0x80) out += char(c);
      else append_utf8(out, char32_t(0xF780 + (c - 0x80)));
    }
    return out;
  }
  for (const EncodingLabels& e : encoding_table())
    if (e.name == encoding) return iconv_decode(e.iconv_name, bytes);
  return to_valid_utf8(bytes);
}

}  // namespace tovrin::agent::fetch
