/* stack.c: makes sure, before a deep recursion over contributors starts,
   that R's C stack has room for it. Kept free of C++ headers, like error.c:
   R_CheckStack2 raises an ordinary R error (a long jump) when the room is
   missing, so it is called before any C++ object of the call exists. */
#include <R.h>
#include <R_ext/Utils.h>

void kestrova_reserve_stack(size_t bytes)
{
    R_CheckStack2(bytes);
}
