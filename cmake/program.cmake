# Release builds put every function and object in a section of its own, so that the programs'
# links below can drop what nothing calls.
if(NOT VELLICOR_SANITIZE AND NOT VELLICOR_FUZZ)
  add_compile_options($<$<CONFIG:Release>:-ffunction-sections> $<$<CONFIG:Release>:-fdata-sections>)
endif()

# How the two programs are linked. Outside sanitizer and fuzz builds, each program carries the
# C++ runtime and the Boost libraries it uses, keeping only the code it calls, so that a long-lived
# process maps little besides the C library and OpenSSL (which stays shared, for its security
# updates). Relative relocations are packed, so that starting touches fewer pages.
function(vellicor_program target)
  if(VELLICOR_SANITIZE OR VELLICOR_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections
                      -Wl,--as-needed -Wl,-z,pack-relative-relocs)
endfunction()
