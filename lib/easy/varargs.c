/* The variadic public functions: each takes its arguments and passes them on as a va_list. */
#include "easy/varargs_entry.h"

/* Expands to the whole body of a variadic function. The call expression names args, a variable
   that exists only inside the expansion, so each use must spell it exactly so. The argument last
   has to be the final named parameter, because va_start finds the variable arguments from it. The
   result is kept in rc so that va_end runs before the return; returning the call directly would
   skip va_end. */
#define TELK_VA_FORWARD(rettype, call, last)                                                                 \
    rettype rc;                                                                                              \
    va_list args;                                                                                            \
    va_start(args, last);                                                                                    \
    rc = call;                                                                                               \
    va_end(args);                                                                                            \
    return rc

TELK_EXPORT TELKcode telk_easy_setopt(TELK* handle, TELKoption option, ...)
{
    TELK_VA_FORWARD(TELKcode, Telk_easy_vsetopt(handle, option, args), option);
}

TELK_EXPORT TELKcode telk_easy_getinfo(TELK* handle, TELKINFO info, ...)
{
    TELK_VA_FORWARD(TELKcode, Telk_easy_vgetinfo(handle, info, args), info);
}

TELK_EXPORT TELKMcode telk_multi_setopt(TELKM* handle, TELKMoption option, ...)
{
    TELK_VA_FORWARD(TELKMcode, Telk_multi_vsetopt(handle, option, args), option);
}

TELK_EXPORT TELKSHcode telk_share_setopt(TELKSH* handle, TELKSHoption option, ...)
{
    TELK_VA_FORWARD(TELKSHcode, Telk_share_vsetopt(handle, option, args), option);
}
