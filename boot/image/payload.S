/* The packed kernel, as the image builder wrote it. */
	.section .rodata.payload, "a"
	.incbin PAYLOAD_FILE
