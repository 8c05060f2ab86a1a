#include "time_column.h"

#include "log.h"

char* PutRareTime(char* p, float t) { return FormatFloatTo(p, t); }

char* time_column_detail::PutSmallTimeText(char* p, uint32_t digits, int fraction, uint64_t text, int decimals) {
  Put8(p, kZeroDigits);
  p[1] = '.';
  Put8(p + 2, kZeroDigits);
  p[2 + fraction - 9] = static_cast<char>('0' + digits / 100000000);
  Put8(p + 2 + fraction - 8, text);
  return p + 2 + decimals;
}
