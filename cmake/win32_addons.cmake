# The add-ons for 64-bit Windows (binding.node, codec.node, strata.node),
# cross-built with mingw-w64 in the same project as the Windows units, so one
# place sets the flags of this toolchain. Node-API only (node-addon-api over
# node-api-headers' C headers, NAPI_VERSION 8), linked -static so that no
# mingw runtime DLL ships, against a delay-load import library of the
# runtime's Node-API functions made from node-api-headers' node_api.def: with
# the hook in platform/win32/delay_load_hook.cc the add-ons bind to whatever
# executable hosts them.
#
# Needs DCAP_NODE_ADDON_API (node-addon-api's folder) and
# DCAP_NODE_API_HEADERS (node-api-headers' folder); scripts/build-win32.js
# passes both. Expects the target dcap_win32 (shared code and the Windows
# backend) and the lists CORE_SOURCES.
set(DCAP_NODE_ADDON_API "" CACHE PATH "node-addon-api's package folder")
set(DCAP_NODE_API_HEADERS "" CACHE PATH "node-api-headers' package folder")
if(NOT DCAP_NODE_ADDON_API OR NOT DCAP_NODE_API_HEADERS)
  return()
endif()

find_program(DCAP_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
set(DCAP_NODE_API_DEF ${DCAP_NODE_API_HEADERS}/def/node_api.def)
set(DCAP_NODE_API_IMPLIB ${CMAKE_CURRENT_BINARY_DIR}/libnode_api_delay.a)
add_custom_command(
  OUTPUT ${DCAP_NODE_API_IMPLIB}
  COMMAND ${DCAP_DLLTOOL} -d ${DCAP_NODE_API_DEF} -D node.exe -y ${DCAP_NODE_API_IMPLIB}
  DEPENDS ${DCAP_NODE_API_DEF}
  COMMENT "Node-API delay-load import library")
add_custom_target(node_api_delay DEPENDS ${DCAP_NODE_API_IMPLIB})

dcap_sources(BINDING_SOURCES binding_sources)
dcap_sources(CODEC_ADDON_SOURCES codec_addon_sources)
dcap_sources(STRATA_SOURCES strata_sources)
dcap_sources(WIN32_MINGW_SOURCES win32_mingw_sources)

set(DCAP_ADDON_DIR ${CMAKE_CURRENT_BINARY_DIR}/addons)
function(dcap_win32_addon name)
  add_library(${name}_addon MODULE ${ARGN} ${WIN32_MINGW_SOURCES})
  add_dependencies(${name}_addon node_api_delay)
  target_compile_definitions(
    ${name}_addon
    PRIVATE NAPI_VERSION=8 NODE_ADDON_API_CPP_EXCEPTIONS NODE_ADDON_API_CPP_EXCEPTIONS_ALL
            NODE_ADDON_API_DISABLE_DEPRECATED NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS
            BUILDING_NODE_EXTENSION)
  target_include_directories(${name}_addon PRIVATE ${DCAP_NODE_API_HEADERS}/include
                                                   ${DCAP_NODE_ADDON_API})
  target_link_libraries(${name}_addon PRIVATE dcap_win32 ${DCAP_NODE_API_IMPLIB})
  # No debug sections in what ships; no undefined symbol left for load time.
  target_link_options(${name}_addon PRIVATE -static -s -Wl,--no-undefined)
  set_target_properties(${name}_addon PROPERTIES OUTPUT_NAME ${name} PREFIX "" SUFFIX ".node"
                        LIBRARY_OUTPUT_DIRECTORY ${DCAP_ADDON_DIR})
endfunction()

dcap_win32_addon(binding ${BINDING_SOURCES})
dcap_win32_addon(codec ${CODEC_ADDON_SOURCES})
dcap_win32_addon(strata ${STRATA_SOURCES} ${CORE_SOURCES})
add_custom_target(win32_addons DEPENDS binding_addon codec_addon strata_addon)
