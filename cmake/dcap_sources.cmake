# The source lists every build shares: sources.gypi (plain JSON, which gyp
# includes as it is). dcap_sources(OUT key) sets OUT to the absolute paths of
# the list `key`. Expects DCAP_ROOT to be the repository's root.
file(READ ${DCAP_ROOT}/sources.gypi DCAP_SOURCES_JSON)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DCAP_ROOT}/sources.gypi)
function(dcap_sources out key)
  string(JSON count LENGTH "${DCAP_SOURCES_JSON}" variables ${key})
  set(files "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON item GET "${DCAP_SOURCES_JSON}" variables ${key} ${i})
      list(APPEND files ${DCAP_ROOT}/${item})
    endforeach()
  endif()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
