/*
 * Holds the one verdict object that get() and instance() share.
 */
#include "orvik/core/RunVerdict.h"

namespace orvik::core {

RunVerdict& RunVerdict::instance() {
  static RunVerdict verdict;
  return verdict;
}

}  // namespace orvik::core
