// Prints the tables of base/unicode_props.cpp: the code points of
// Alphabetic, Uppercase and Lowercase that the general categories leave out,
// and the lower-case mappings where the full mapping differs from utf8proc's.
// Built and run by hand when utf8proc's Unicode version changes:
//   g++ -O1 scripts/unicode-other-props.cpp -o /tmp/gen $(pkg-config --cflags --libs icu-uc) -lutf8proc && /tmp/gen
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <utf8proc.h>
#include <cstdio>
#include <vector>
#include <utility>
static bool cat_in(int c, std::initializer_list<utf8proc_category_t> cats) {
  auto k = utf8proc_category(c);
  for (auto x : cats) if (k == x) return true;
  return false;
}
static void dump(const char* name, UProperty prop, std::initializer_list<utf8proc_category_t> cats) {
  std::vector<std::pair<int,int>> r;
  for (int c = 0; c <= 0x10FFFF; ++c) {
    bool want = u_hasBinaryProperty(c, prop) && !cat_in(c, cats);
    if (!want) continue;
    if (!r.empty() && r.back().second == c - 1) r.back().second = c; else r.push_back({c, c});
  }
  // Also report the reverse (category says yes, ICU says no) so the runtime rule can be checked.
  int reverse = 0;
  for (int c = 0; c <= 0x10FFFF; ++c) if (cat_in(c, cats) && !u_hasBinaryProperty(c, prop)) ++reverse;
  printf("// %s: %zu ranges; %d code points in the categories lack the property\n", name, r.size(), reverse);
  printf("constexpr CodeRange k%s[] = {\n", name);
  int n = 0;
  for (auto [a, b] : r) { printf("%s{0x%04X, 0x%04X},", n % 4 == 0 ? "    " : " ", a, b); if (++n % 4 == 0) printf("\n"); }
  if (n % 4) printf("\n");
  printf("};\n");
}
int main() {
  printf("// Unicode %s (ICU %s)\n", U_UNICODE_VERSION, U_ICU_VERSION);
  dump("OtherAlphabetic", UCHAR_ALPHABETIC, {UTF8PROC_CATEGORY_LU, UTF8PROC_CATEGORY_LL, UTF8PROC_CATEGORY_LT, UTF8PROC_CATEGORY_LM, UTF8PROC_CATEGORY_LO, UTF8PROC_CATEGORY_NL});
  dump("OtherUppercase", UCHAR_UPPERCASE, {UTF8PROC_CATEGORY_LU});
  dump("OtherLowercase", UCHAR_LOWERCASE, {UTF8PROC_CATEGORY_LL});
  // Lower-case mappings that differ from utf8proc's simple one.
  int diff = 0;
  for (int c = 0; c <= 0x10FFFF; ++c) {
    UChar src[2]; int32_t len = 0; UBool err = 0; U16_APPEND(src, len, 2, c, err);
    UChar dst[8]; UErrorCode ec = U_ZERO_ERROR;
    int32_t n = u_strToLower(dst, 8, src, len, "", &ec);
    int32_t cp[4]; int m = 0; for (int i = 0; i < n;) { UChar32 x; U16_NEXT(dst, i, n, x); cp[m++] = x; }
    if (m != 1 || cp[0] != utf8proc_tolower(c)) { printf("// lower differs: %04X ->", c); for (int i=0;i<m;++i) printf(" %04X", cp[i]); printf(" (utf8proc %04X)\n", utf8proc_tolower(c)); ++diff; }
  }
  printf("// %d differences; utf8proc %s\n", diff, utf8proc_unicode_version());
}
