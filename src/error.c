/* error.c: the one place that raises R errors, kept free of C++ headers. */
#include <R.h>

void kestrova_raise(const char *message, int echo)
{
    /* The vector library's checks show up on the console as an empty line,
       "error: " and the message, and another empty line. */
    if (echo) Rprintf("\nerror: %s\n\n", message);
    Rf_error("%s", message);
}
