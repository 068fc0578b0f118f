// A filter type for tests: the three slots every type has its own of, the shared defaults elsewhere.
#pragma once

#include "conn/cfilters.h"

namespace telk_test {

// Builds a complete FilterType from a name, flags, a trace id and the three functions a test
// supplies, and points the other slots at the library's Telk_cf_def_ functions. Being constexpr,
// it can initialise a constant at compile time. The initialisers name their members, so they must
// stay in the order FilterType declares them, and a member left out would silently get its default
// value.
constexpr telk::FilterType filter_type_with(char const* name, int flags, telk::FilterTraceId trace,
                                            void (*destroy)(telk::ConnFilter*, telk::Transfer*),
                                            TELKcode (*connect)(telk::ConnFilter*, telk::Transfer*, bool*),
                                            void (*close)(telk::ConnFilter*, telk::Transfer*))
{
    return telk::FilterType{
        .name = name,
        .flags = flags,
        .trace = trace,
        .destroy = destroy,
        .connect = connect,
        .close = close,
        .shutdown = telk::Telk_cf_def_shutdown,
        .get_host = telk::Telk_cf_def_get_host,
        .adjust_pollset = telk::Telk_cf_def_adjust_pollset,
        .data_pending = telk::Telk_cf_def_data_pending,
        .send = telk::Telk_cf_def_send,
        .recv = telk::Telk_cf_def_recv,
        .control = telk::Telk_cf_def_control,
        .is_alive = telk::Telk_cf_def_is_alive,
        .keep_alive = telk::Telk_cf_def_keep_alive,
        .query = telk::Telk_cf_def_query,
    };
}

} // namespace telk_test
