# orvanta_draw_icon(<size> <png>): draws orvanta.svg as a <size> pixel square
# picture at build time, with rsvg-convert (librsvg2-bin). Use it only where
# RSVG_CONVERT was found.
find_program(RSVG_CONVERT rsvg-convert)
set(ORVANTA_ICON_DRAWING ${CMAKE_CURRENT_LIST_DIR}/orvanta.svg)

function(orvanta_draw_icon size png)
  get_filename_component(folder ${png} DIRECTORY)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --output=${png} ${ORVANTA_ICON_DRAWING}
    DEPENDS ${ORVANTA_ICON_DRAWING} VERBATIM)
endfunction()
