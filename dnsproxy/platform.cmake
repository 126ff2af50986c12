# platform area
