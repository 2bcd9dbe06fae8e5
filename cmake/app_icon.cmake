# The application icon, drawn in app/icon/sendefang.svg, rasterised at build
# time: a multi-size .ico for the Windows resources, and the same PNGs built
# into the program for the GTK window icon.
#   SENDEFANG_ICON_SIZES  the pixel sizes
#   SENDEFANG_ICO         the .ico file (target sendefang_icon makes it)
#   SENDEFANG_ICON_PNGS   the generated C++ source with the PNGs
find_program(SENDEFANG_RSVG_CONVERT rsvg-convert)
find_program(SENDEFANG_ICOTOOL icotool)
if(NOT SENDEFANG_RSVG_CONVERT OR NOT SENDEFANG_ICOTOOL)
  message(FATAL_ERROR "The icon needs rsvg-convert and icotool (librsvg2-bin, icoutils: scripts/install-deps.sh)")
endif()

set(SENDEFANG_ICON_SIZES 16 20 24 32 40 48 64 128 256)
set(_svg ${PROJECT_SOURCE_DIR}/app/icon/sendefang.svg)
set(_dir ${PROJECT_BINARY_DIR}/icon)
set(_pngs "")
set(_ico_inputs "")
foreach(size IN LISTS SENDEFANG_ICON_SIZES)
  set(png ${_dir}/sendefang-${size}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND ${SENDEFANG_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${_svg}
    DEPENDS ${_svg} VERBATIM)
  list(APPEND _pngs ${png})
  # The large size goes in as PNG, as Windows Vista and later read it.
  if(size EQUAL 256)
    list(APPEND _ico_inputs --raw=${png})
  else()
    list(APPEND _ico_inputs ${png})
  endif()
endforeach()

set(SENDEFANG_ICO ${_dir}/sendefang.ico)
add_custom_command(OUTPUT ${SENDEFANG_ICO}
  COMMAND ${SENDEFANG_ICOTOOL} -c -o ${SENDEFANG_ICO} ${_ico_inputs}
  DEPENDS ${_pngs} VERBATIM
  COMMENT "Making sendefang.ico from app/icon/sendefang.svg")

set(SENDEFANG_ICON_PNGS ${_dir}/icon_pngs.cpp)
add_custom_command(OUTPUT ${SENDEFANG_ICON_PNGS}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${SENDEFANG_ICON_PNGS} "-DSIZES=${SENDEFANG_ICON_SIZES}"
          -DPATTERN=${_dir}/sendefang-@SIZE@.png -P ${PROJECT_SOURCE_DIR}/cmake/embed_png.cmake
  DEPENDS ${_pngs} ${PROJECT_SOURCE_DIR}/cmake/embed_png.cmake VERBATIM)
add_custom_target(sendefang_icon DEPENDS ${SENDEFANG_ICO} ${SENDEFANG_ICON_PNGS})
