# resolver area
