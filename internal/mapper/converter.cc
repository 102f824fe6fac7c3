/*
 * Builds the shared converter on first use; C++ makes that initialisation thread-safe.
 */
#include "internal/mapper/converter.h"

#include "internal/mapper/generated/converter_impl.h"

namespace mapper {

const Converter& DefaultConverter() {
  static const generated::ConverterImpl instance;
  return instance;
}

}  // namespace mapper
