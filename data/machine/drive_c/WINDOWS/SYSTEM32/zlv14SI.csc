# Copier printer colours for a monitor gamma of 1.4, colour matching S, priority I:
# the render space RGB_709_14 taken to the linear RGB the copier printer turns into toner.
input-dimensions 3
output-dimensions 3
input-space RGB_709_14
output-space RGB_linear
endheader
pre-LUT-conversion-in RGB_709_14
pre-LUT-conversion-out RGB_linear
