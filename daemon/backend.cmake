# backend area
