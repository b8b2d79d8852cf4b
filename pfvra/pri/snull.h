// "snull": renders pages through the card and drops them (see snull.cpp).
#pragma once

int snull_register_device(void);
// Registrar for the card layer's device types: "snull" registers, the rest are passed over.
int snull_card_device_type(const char *name);
