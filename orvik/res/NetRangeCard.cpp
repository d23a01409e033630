#include "orvik/res/NetRangeCard.h"

// The record is header-only; this unit keeps one object per module.
