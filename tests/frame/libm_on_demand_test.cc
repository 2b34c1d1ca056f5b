// The libm functions the executable defines for itself give what the system's libm gives,
// bit for bit, signed zeros, halves, the edges of the integers, subnormals, infinities and
// NaN included.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

extern "C" {
// C linkage gives these the plain symbol names, so taking their addresses below reaches the
// definitions linked into this executable.
double floor(double);
double ceil(double);
double round(double);
long lround(double);
long long llround(double);
double modf(double, double*);
double frexp(double, int*);
double pow(double, double);
}

namespace {

// Comparing bits is stricter than ==, which holds 0.0 and -0.0 equal and a NaN unequal even to
// itself.
std::uint64_t bitsOf(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// The system's libm, not the definitions linked into this test.
template <typename F>
F fromLibm(const char* name) {
  // The handle is never closed, so the function pointers stay valid for the whole run.
  static void* library = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  // Searching by handle looks in that library rather than in the global scope, where the
  // executable's own symbol could be found first. A missing name gives null, which the test
  // asserts against.
  return reinterpret_cast<F>(dlsym(library, name));
}

std::vector<double> samples() {
  const double infinity = std::numeric_limits<double>::infinity();
  // The neighbours of 0.5 catch rounding done as floor(x + 0.5): for 0.49999999999999994 the sum
  // rounds up to 1.0, giving 1 instead of 0. From 2^52 on, doubles have no fractional part.
  std::vector<double> values = {0.0, 0.3, 0.5, 0.49999999999999994, 0.5000000000000001, 1.0, 1.5, 2.5, 3.7,
                                1e15 + 0.5, 0x1p52 - 0.5, 0x1p52, 0x1p52 + 1, 0x1p53, 0x1p62 + 1024, 0x1p63,
                                1e300, DBL_MAX, DBL_MIN, DBL_MIN / 3, 5e-324, infinity,
                                std::numeric_limits<double>::quiet_NaN()};
  // The count is taken first because the loop appends to the same vector; testing against size()
  // would never end. The 23 values become 46, -0.0 among them.
  const std::size_t count = values.size();
  for (std::size_t i = 0; i < count; ++i) values.push_back(-values[i]);
  return values;
}

// Called through pointers, so the compiler cannot put its own code in their place.
template <typename F>
F ours(F function) {
  F volatile pointer = function;
  return pointer;
}

TEST(LibmOnDemand, EveryFunctionGivesWhatLibmGives) {
  const auto libmFloor = fromLibm<double (*)(double)>("floor");
  const auto libmCeil = fromLibm<double (*)(double)>("ceil");
  const auto libmRound = fromLibm<double (*)(double)>("round");
  const auto libmLround = fromLibm<long (*)(double)>("lround");
  const auto libmLlround = fromLibm<long long (*)(double)>("llround");
  const auto libmModf = fromLibm<double (*)(double, double*)>("modf");
  const auto libmFrexp = fromLibm<double (*)(double, int*)>("frexp");
  const auto libmPow = fromLibm<double (*)(double, double)>("pow");
  ASSERT_TRUE(libmFloor && libmCeil && libmRound && libmLround && libmLlround && libmModf && libmFrexp && libmPow);
  const auto ourFloor = ours(&floor), ourCeil = ours(&ceil), ourRound = ours(&round);
  const auto ourLround = ours(&lround);
  const auto ourLlround = ours(&llround);
  const auto ourModf = ours(&modf);
  const auto ourFrexp = ours(&frexp);
  const auto ourPow = ours(&pow);
  // If both pointers led to one function, the comparisons below would hold trivially.
  ASSERT_NE(ourFloor, libmFloor);
  for (const double x : samples()) {
    SCOPED_TRACE(x);
    EXPECT_EQ(bitsOf(ourFloor(x)), bitsOf(libmFloor(x)));
    EXPECT_EQ(bitsOf(ourCeil(x)), bitsOf(libmCeil(x)));
    EXPECT_EQ(bitsOf(ourRound(x)), bitsOf(libmRound(x)));
    // NaN, the infinities and the largest samples fit no long, so here the test asks for the very
    // value libm returns.
    EXPECT_EQ(ourLround(x), libmLround(x));
    EXPECT_EQ(ourLlround(x), libmLlround(x));
    double whole = 0, libmWhole = 0;
    // For -0.3 the whole part is -0.0, so its sign needs the bit comparison too.
    EXPECT_EQ(bitsOf(ourModf(x, &whole)), bitsOf(libmModf(x, &libmWhole)));
    EXPECT_EQ(bitsOf(whole), bitsOf(libmWhole));
    int exponent = 7, libmExponent = 7;
    EXPECT_EQ(bitsOf(ourFrexp(x, &exponent)), bitsOf(libmFrexp(x, &libmExponent)));
    // frexp leaves the exponent unspecified for infinities and NaN, so it is compared for finite
    // input only.
    if (std::isfinite(x)) {
      EXPECT_EQ(exponent, libmExponent);
    }
    // A negative finite base with this fractional exponent gives NaN, whose bits must match as
    // well.
    EXPECT_EQ(bitsOf(ourPow(x, 0.75)), bitsOf(libmPow(x, 0.75)));
  }
}

}  // namespace
