# Copier printer colours for a monitor gamma of 2.2, colour matching P, priority I:
# the render space RGB_709_22 taken to the linear RGB the copier printer turns into toner.
input-dimensions 3
output-dimensions 3
input-space RGB_709_22
output-space RGB_linear
endheader
pre-LUT-conversion-in RGB_709_22
pre-LUT-conversion-out RGB_linear
