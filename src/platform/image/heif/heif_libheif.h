// libheif, loaded on first use rather than with the module. Most files are read and
// decoded by the module itself (heif_file.h); libheif 1.15 brings its encoders (x265,
// aom, dav1d, libnuma) with it, and loading them costs more than converting a small
// picture.
#pragma once
#include <libheif/heif.h>

namespace platform::heif {

// Every libheif function the module calls.
#define KORVANE_LIBHEIF_FUNCTIONS(X)                                                                      \
  X(heif_init)                                                                                            \
  X(heif_have_decoder_for_format)                                                                         \
  X(heif_context_alloc)                                                                                   \
  X(heif_context_free)                                                                                    \
  X(heif_context_read_from_reader)                                                                        \
  X(heif_context_get_primary_image_handle)                                                                \
  X(heif_image_handle_release)                                                                            \
  X(heif_image_handle_get_width)                                                                          \
  X(heif_image_handle_get_height)                                                                         \
  X(heif_image_handle_get_luma_bits_per_pixel)                                                            \
  X(heif_image_handle_has_alpha_channel)                                                                  \
  X(heif_image_handle_has_depth_image)                                                                    \
  X(heif_image_handle_get_number_of_depth_images)                                                         \
  X(heif_image_handle_get_list_of_depth_image_IDs)                                                        \
  X(heif_image_handle_get_depth_image_representation_info)                                                \
  X(heif_depth_representation_info_free)                                                                  \
  X(heif_image_handle_get_raw_color_profile_size)                                                         \
  X(heif_image_handle_get_raw_color_profile)                                                              \
  X(heif_image_handle_get_nclx_color_profile)                                                             \
  X(heif_nclx_color_profile_free)                                                                         \
  X(heif_decoding_options_alloc)                                                                          \
  X(heif_decoding_options_free)                                                                           \
  X(heif_decode_image)                                                                                    \
  X(heif_image_release)                                                                                   \
  X(heif_image_is_premultiplied_alpha)                                                                    \
  X(heif_image_get_width)                                                                                 \
  X(heif_image_get_height)                                                                                \
  X(heif_image_get_bits_per_pixel)                                                                        \
  X(heif_image_get_plane_readonly)                                                                        \
  X(heif_image_get_decoding_warnings)                                                                     \
  X(heif_register_decoder)                                                                                \
  X(heif_image_create)                                                                                    \
  X(heif_image_add_plane)                                                                                 \
  X(heif_image_get_plane)                                                                                 \
  X(heif_image_set_nclx_color_profile)                                                                    \
  X(heif_image_add_decoding_warning)                                                                      \
  X(heif_nclx_color_profile_alloc)                                                                        \
  X(heif_nclx_color_profile_set_color_primaries)                                                          \
  X(heif_nclx_color_profile_set_transfer_characteristics)                                                 \
  X(heif_nclx_color_profile_set_matrix_coefficients)

// A table of function pointers with one member per entry of KORVANE_LIBHEIF_FUNCTIONS, each named
// after the function it stands for. Code writes libheif()->heif_image_release(image) where it
// would otherwise call heif_image_release(image), so the call goes to the library that was loaded
// at run time. The list is the one place to extend: an entry added there gives a member here, and
// a call through the table to a function that is not listed does not compile. A
// default-constructed table has every pointer null, so a member can be called only once it has
// been filled in.
struct Libheif {
// Turns a list entry into a member: X(heif_init) becomes decltype(&::heif_init) heif_init =
// nullptr. The type comes from the declaration in libheif's own header, so the member follows the
// signature there without an edit, and a wrong argument at a call is still caught by the compiler.
// The leading :: reaches the library's function rather than the member being declared under the
// same name. decltype does not evaluate its operand, so naming the function here leaves no
// reference for the linker to resolve, and the struct alone does not tie the module to the
// library.
#define KORVANE_LIBHEIF_POINTER(name) decltype(&::name) name = nullptr;
  // Expands the list into members, in list order. The helper macro is undefined straight
  // afterwards because it serves only this struct, while the list macro stays defined for whoever
  // includes this header, so the same names can be expanded again with another helper.
  KORVANE_LIBHEIF_FUNCTIONS(KORVANE_LIBHEIF_POINTER)
#undef KORVANE_LIBHEIF_POINTER
};

// libheif loaded (KORVANE_HEIF_LIBRARY) and initialised, with every function above;
// null when it cannot be. Loaded once, whichever thread asks first.
const Libheif* libheif();

}  // namespace platform::heif
