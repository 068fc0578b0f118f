# Run by cmake --install: writes libtelk.pc for the prefix being installed into. A relative libdir or
# includedir is written under ${prefix}, an absolute one as it is.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(TELK_PC_PREFIX "${prefix}")
foreach(dir LIBDIR INCLUDEDIR)
    set(rel "${TELK_PC_${dir}_REL}")
    if(IS_ABSOLUTE "${rel}")
        set(TELK_PC_${dir} "${rel}")
    else()
        set(TELK_PC_${dir} "\${prefix}/${rel}")
    endif()
endforeach()
set(PROJECT_VERSION "${TELK_PC_VERSION}")
configure_file("${TELK_PC_IN}" "${TELK_PC_OUT}" @ONLY)
