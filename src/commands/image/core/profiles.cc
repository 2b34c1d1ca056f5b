/*
 * Finds a conversion row by linear scan, on exact name or output extension, and returns a pointer
 * into the constant table, or null without a match.
 */
#include "commands/image/core/profiles.h"

namespace commands {

const ConversionProfile* profileNamed(std::string_view name) {
  for (const ConversionProfile& profile : conversionProfiles) {
    if (profile.name == name) return &profile;
  }
  return nullptr;
}

const ConversionProfile* profileWriting(std::string_view extension) {
  for (const ConversionProfile& profile : conversionProfiles) {
    if (profile.outputExtension == extension) return &profile;
  }
  return nullptr;
}

}  // namespace commands
