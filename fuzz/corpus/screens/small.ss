##ss
screens 2
screen def 1 4
sep def 2 2 0 x0
sep rel 0 r
sep rel 0 m
sep def 2 2 0 y1 c
screen rel 0 20
endheader
PĞ