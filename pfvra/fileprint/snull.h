// "snull": renders pages through the card and drops them (see snull.cpp).
#pragma once

int snull_register_device(void);
