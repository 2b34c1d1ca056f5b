// The executable needs no libm: loading it is a tenth of a C program's start-up, for
// a handful of calls. These are the libm functions linked in (the roundings of our
// code and libpng's, libpng's pow, frexp and modf), defined here so that the static
// linker takes them before libm: exactly, and pow from the system's libm, loaded the
// first time it is called (libpng calls it only for gamma tables, which the helper
// never asks for). The modules load libm for themselves.
#include <dlfcn.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// |x| below this is an integer only when it has no fraction; at and above it every
// double is an integer already.
constexpr double integral = 0x1p52;

double truncated(double x) { return static_cast<double>(static_cast<long long>(x)); }

// x rounded half away from zero, for |x| < integral.
double nearest(double x) {
  double t = truncated(x);
  const double rest = x - t;  // exact below integral
  if (rest >= 0.5) t += 1;
  if (rest <= -0.5) t -= 1;
  return t;
}

// A zero result keeps the sign of x, as the C functions' results do.
double signedZero(double result, double x) { return result == 0 ? __builtin_copysign(0.0, x) : result; }

using PowFunction = double (*)(double, double);

PowFunction libmPow() {
  static const PowFunction function = [] {
    void* library = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    return library ? reinterpret_cast<PowFunction>(dlsym(library, "pow")) : nullptr;
  }();
  return function;
}

}  // namespace

// Hidden: the executable keeps them to itself, so the modules' libraries still bind to
// libm's own.
#define LOCAL __attribute__((visibility("hidden")))

extern "C" {

LOCAL double floor(double x) {
  if (!(__builtin_fabs(x) < integral)) return x;  // an integer, an infinity or NaN
  const double t = truncated(x);
  return signedZero(t > x ? t - 1 : t, x);
}

LOCAL double ceil(double x) {
  if (!(__builtin_fabs(x) < integral)) return x;
  const double t = truncated(x);
  return signedZero(t < x ? t + 1 : t, x);
}

LOCAL double round(double x) {
  if (!(__builtin_fabs(x) < integral)) return x;
  return signedZero(nearest(x), x);
}

// Out of range or NaN: the value the x86-64 conversion gives, as libm returns.
LOCAL long lround(double x) {
  if (!(__builtin_fabs(x) < 0x1p63)) return LONG_MIN;
  return static_cast<long>(__builtin_fabs(x) < integral ? nearest(x) : x);
}

LOCAL long long llround(double x) { return lround(x); }

LOCAL double modf(double x, double* whole) {
  if (!(__builtin_fabs(x) < integral)) {  // no fraction; an infinity's is a zero, NaN's NaN
    *whole = x;
    return x != x ? x : __builtin_copysign(0.0, x);
  }
  const double t = __builtin_copysign(truncated(x), x);
  *whole = t;
  return __builtin_copysign(x - t, x);
}

LOCAL double frexp(double x, int* exponent) {
  *exponent = 0;
  if (x == 0 || !(__builtin_fabs(x) <= DBL_MAX)) return x;  // a zero, an infinity or NaN
  int scaled = 0;
  if (__builtin_fabs(x) < DBL_MIN) {  // subnormal: normalized first
    x *= 0x1p54;
    scaled = 54;
  }
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  *exponent = static_cast<int>((bits >> 52) & 0x7ff) - 1022 - scaled;
  bits = (bits & ~(std::uint64_t{0x7ff} << 52)) | (std::uint64_t{1022} << 52);
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

LOCAL double pow(double x, double y) {
  const PowFunction function = libmPow();
  return function ? function(x, y) : __builtin_nan("");
}

}  // extern "C"
