// {fmt}'s compiled part, built into the program from the headers Debian installs
// (format-inl.h holds it) instead of being taken from libfmt.so at every start.
// Outside the unity batches and the precompiled header: this unit alone includes
// the definitions, and the rest of the tree sees only the declarations.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

// format.h declares these two `extern template`: every caller takes them from here.
template FMT_API auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;

}  // namespace detail
FMT_END_NAMESPACE
