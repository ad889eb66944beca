/* interrupt.c: the user's interrupt (Ctrl-C, SIGINT) seen from native code.
   Kept free of C++ headers, like error.c.

   R_CheckUserInterrupt() long-jumps when an interrupt is pending, which must
   never happen over live C++ frames. Run inside R_ToplevelExec it cannot
   jump out, but the interrupt is then consumed: R_ToplevelExec reports it
   only as a FALSE return. So the native code polls with
   kestrova_interrupt_pending(), unwinds its own frames, and finally hands
   the interrupt back to R with kestrova_raise_interrupt(), which signals an
   ordinary R interrupt condition (tryCatch(interrupt = ) sees it, and the
   session returns to its prompt), not an error. */
#include <R.h>
#include <Rinternals.h>

/* Declared by R for graphics devices; raises R's interrupt condition. */
extern void Rf_onintr(void);

static void check_interrupt(void *unused)
{
    (void) unused;
    R_CheckUserInterrupt();
}

/* Main thread only. 1 when the user asked to interrupt. */
int kestrova_interrupt_pending(void)
{
    return R_ToplevelExec(check_interrupt, NULL) == FALSE;
}

/* Main thread only, with no C++ object alive. Does not return. */
void kestrova_raise_interrupt(void)
{
    Rf_onintr();
    /* Rf_onintr returns only while interrupts are suspended; an interrupt
       must not look like a result. */
    Rf_error("interrupted");
}
