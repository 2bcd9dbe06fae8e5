# What a package under /usr installs besides the program: the chime, the
# menu entry, the AppStream metainfo, the icons, the manual page and, for
# scripts/package-deb.sh, the copyright and the changelog.
set(SENDEFANG_APP_ID de.sendefang.Sendefang)
set(SENDEFANG_SCREENSHOT_URL "https://download.sendefang.de/bilder/hauptfenster.png"
    CACHE STRING "Address of the main window's screenshot that the AppStream metainfo names")
set(SENDEFANG_RELEASE_DATE "" CACHE STRING "The release's date (YYYY-MM-DD) in the metainfo; empty: the changelog's")
set(_linux ${PROJECT_SOURCE_DIR}/app/linux)
if(SENDEFANG_RELEASE_DATE STREQUAL "")
  # The date of the changelog's newest entry, so the two cannot differ.
  file(STRINGS ${_linux}/changelog _trailer REGEX "^ -- .*  " LIMIT_COUNT 1)
  if(NOT _trailer MATCHES ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    message(FATAL_ERROR "app/linux/changelog has no trailer line with a date")
  endif()
  set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND _months "${CMAKE_MATCH_2}" _month)
  math(EXPR _month "${_month} + 1")
  set(_day ${CMAKE_MATCH_1})
  set(_year ${CMAKE_MATCH_3})
  string(LENGTH "${_day}" _len)
  if(_len EQUAL 1)
    set(_day "0${_day}")
  endif()
  if(_month LESS 10)
    set(_month "0${_month}")
  endif()
  set(SENDEFANG_RELEASE_DATE "${_year}-${_month}-${_day}")
endif()
file(STRINGS ${_linux}/changelog _head REGEX "^sendefang \\(" LIMIT_COUNT 1)
if(NOT _head MATCHES "^sendefang \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "app/linux/changelog's newest entry is not version ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_linux}/changelog)
configure_file(${_linux}/${SENDEFANG_APP_ID}.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/linux/${SENDEFANG_APP_ID}.metainfo.xml @ONLY)

# The hicolor theme's sizes, drawn from the same SVG as the window's icon.
set(_icon_outputs "")
foreach(size 16 22 24 32 48 64 128 256)
  set(png ${PROJECT_BINARY_DIR}/linux/icons/${size}/${SENDEFANG_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/linux/icons/${size}
    COMMAND ${SENDEFANG_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${PROJECT_SOURCE_DIR}/app/icon/sendefang.svg
    DEPENDS ${PROJECT_SOURCE_DIR}/app/icon/sendefang.svg VERBATIM)
  list(APPEND _icon_outputs ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(sendefang_hicolor ALL DEPENDS ${_icon_outputs})

install(TARGETS sendefang RUNTIME DESTINATION bin)
install(FILES ${PROJECT_BINARY_DIR}/Sendefang/fertig.wav DESTINATION share/sendefang)
install(FILES ${PROJECT_SOURCE_DIR}/app/icon/sendefang.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME ${SENDEFANG_APP_ID}.svg)
install(FILES ${_linux}/${SENDEFANG_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${PROJECT_BINARY_DIR}/linux/${SENDEFANG_APP_ID}.metainfo.xml DESTINATION share/metainfo)
