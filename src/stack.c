/* stack.c: how much C stack is left, for the recursions over contributors,
   which are one level per contributor deep. Kept free of C++ headers, like
   error.c. */
#include <stdint.h>
#define CSTACK_DEFNS
#define HAVE_UINTPTR_T
#include <Rinterface.h>

/* Non-zero when fewer than `reserve` bytes (or a quarter of the whole stack,
   if that is less) remain before R's limit on the C stack. R records the
   limit and the address where the stack starts; a limit of -1 means none is
   known, and then nothing is reported. The stack's use is the distance from
   its start, whichever way it grows. */
int kestrova_stack_exhausted(unsigned long reserve)
{
    if (R_CStackLimit == (uintptr_t) -1) return 0;
    char here;
    uintptr_t at = (uintptr_t) &here;
    uintptr_t used = at < R_CStackStart ? R_CStackStart - at : at - R_CStackStart;
    uintptr_t margin = R_CStackLimit / 4 < reserve ? R_CStackLimit / 4 : reserve;
    return used + margin > R_CStackLimit;
}
