// SPDX-License-Identifier: GPL-2.0
/*
 * Vararo sensor manager: the register print and dump for diagnosis, with the
 * table of the registers and fields the print decodes.
 */
#include "vararo.h"

// Writes sensor registers to a seq_file as a text table, either decoded or raw. The decoded print
// walks a constant table that gives each register a name, the sensor sizes it applies to and an
// optional list of bit fields; each matching entry costs one register read, then gives one row for
// the register and one per matching field. Size masks filter both levels, so the output follows
// the id size held in the manager. The raw dump ignores the table and tries the addresses 0x00 to
// 0xFF in turn. Both put their rows between the shared header and footer calls.
#define SZ_ALL 0x6
// A mask has the bit whose number is the id size: 1 << 1 is 0x2 and 1 << 2 is 0x4. SZ_ALL is both
// bits together, so a new id size needs its own bit and a place in SZ_ALL too.
#define SZ_2MP 0x2 /* id size 1 */
#define SZ_5MP 0x4 /* id size 2 */

// One bit field of a 16-bit register. lo and hi are inclusive bit numbers with 0 <= lo <= hi <=
// 15; a single bit has lo equal to hi.
struct vararo_field_desc {
	const char *name;
	u8 lo;
	u8 hi;
	u8 sizes;
};

// One register of the print. Its size mask hides the register together with its fields, while the
// masks in the fields hide single fields of a register that is shown.
struct vararo_reg_desc {
	u8 addr;
	u8 sizes;
	const char *name;
	const struct vararo_field_desc *fields; /* ended by a NULL name */
};

#define FLD(n, l, h) { n, l, h, SZ_ALL }
// For a field that only id size 2 has inside a register the other size has too, such as bit 15 of
// REGDIGCONFIG1.
#define FLD5(n, l, h) { n, l, h, SZ_5MP }
#define WHOLE(n) { n, 0, 15, SZ_ALL }
// The field list is a compound literal at file scope, so it has static storage and the stored
// pointer stays valid. The macro appends the entry with the NULL name that ends the print loop. At
// least one field is needed, because the list is followed by a comma; use REGNF for a register
// without fields.
#define REG(a, n, ...) { a, SZ_ALL, n, (const struct vararo_field_desc[]){ __VA_ARGS__, { NULL, 0, 0, 0 } } }
#define REG5(a, n, ...) { a, SZ_5MP, n, (const struct vararo_field_desc[]){ __VA_ARGS__, { NULL, 0, 0, 0 } } }
// Leaves the field pointer NULL, which the print loop checks before it looks at a name.
#define REGNF(a, sizes, n) { a, sizes, n, NULL }

// Rows come out in the order of this table, which is not sorted by address at its end; nothing
// searches it. Fields are extracted independently, so they may overlap: REGFBCHIPID lists the
// whole word first and then its four nibbles.
static const struct vararo_reg_desc vararoRegisters[] = {
	REG(0x02, "REGCONTROL", FLD("ACQUISITIONMODE", 0, 3), FLD("SPILOCKEN", 4, 4),
	    FLD("SPIROIID", 5, 5), FLD("EXTROIIDEN", 6, 6)),
	REG(0x03, "REGDIGCONFIG1", FLD("CLKDIGEN", 0, 0), FLD("VIDEOEN", 1, 1), FLD("HDREN", 2, 2),
	    FLD("SERIALEN", 3, 3), FLD("SIMRNB", 4, 5), FLD("MIMREN", 6, 6),
	    FLD("MIMRSTOPEOF", 7, 7), FLD("TRIGMODE", 8, 9), FLD("ROIEXTENDEDEN", 10, 10),
	    FLD("FEXPEN", 11, 11), FLD("CLKCTRLDIV", 12, 13), FLD("SUBSH", 14, 14),
	    FLD5("SMARTROIEN", 15, 15)),
	REG(0x04, "REGDIGCONFIG2", FLD("PATTERNEN", 0, 0), FLD("CLAMPMODE", 1, 3),
	    FLD("DGAINEN", 4, 4), FLD("DEFCOREN", 5, 5), FLD("HDRRECEN", 6, 6),
	    FLD("MINMAXEN", 7, 7), FLD("LUTEN", 8, 8), FLD("CTXEN", 9, 9),
	    FLD("ROWBINNINGEN", 10, 10), FLD("COLBINNINGEN", 11, 11), FLD("BINNINGSEL", 12, 12),
	    FLD("COLOREN", 13, 13), FLD("VFPNMODE", 14, 15)),
	REG(0x05, "REGFORMAT", FLD("CONVRESOL", 0, 1), FLD("DATAFORMATPROC", 2, 3),
	    FLD("NBLANES", 4, 5)),
	REG(0x06, "REGLINELENGTH", WHOLE("LINELENGTH")),
	REG(0x07, "REGFRAMEPERIOD", WHOLE("TFRAMEPERIOD")),
	REG(0x08, "REGPLLMIPI1", FLD("PLLMIPIDIVN", 0, 4), FLD("PLLMIPIDIVM", 5, 12),
	    FLD("PLLMIPIFOUT1O", 13, 14)),
	REG(0x09, "REGTWAIT", WHOLE("TWAIT")),
	REG(0x16, "REGCONFIG1TINTLL", WHOLE("TINT1LL")),
	REG(0x17, "REGCONFIG1TINTCK", WHOLE("TINT1CK")),
	REG(0x18, "REGCONFIG1GAIN", FLD("ROI1ANALOGGAIN", 0, 3), FLD("ROI1DIGITALGAIN", 4, 15)),
	REG(0x19, "REGCONFIG1HEIGHT", FLD("ROI1HEIGHT", 0, 10)),
	REG(0x1A, "REGCONFIG1WIDTH", FLD("ROI1WIDTH", 0, 11)),
	REG(0x1B, "REGCONFIG1OFFSETROW", FLD("ROI1OFFSETLIN", 0, 10)),
	REG(0x1C, "REGCONFIG1OFFSETCOL", FLD("ROI1OFFSETCOL", 0, 11)),
	REG(0x1D, "REGCONFIG1MISC", FLD("ROI1FLIPV", 0, 0), FLD("ROI1FLIPH", 1, 1),
	    FLD("ROI1SUBSV", 2, 4), FLD("ROI1NB", 5, 12)),
	REG(0x1E, "REGCONFIG2TINTLL", WHOLE("TINT2LL")),
	REG(0x1F, "REGCONFIG2TINTCK", WHOLE("TINT2CK")),
	REG(0x20, "REGCONFIG2GAIN", FLD("ROI2ANALOGGAIN", 0, 3), FLD("ROI2DIGITALGAIN", 4, 15)),
	REG(0x21, "REGCONFIG2HEIGHT", FLD("ROI2HEIGHT", 0, 10)),
	REG(0x22, "REGCONFIG2WIDTH", FLD("ROI2WIDTH", 0, 11)),
	REG(0x23, "REGCONFIG2OFFSETROW", FLD("ROI2OFFSETLIN", 0, 10)),
	REG(0x24, "REGCONFIG2OFFSETCOL", FLD("ROI2OFFSETCOL", 0, 11)),
	REG(0x25, "REGCONFIG2MISC", FLD("ROI2FLIPV", 0, 0), FLD("ROI2FLIPH", 1, 1),
	    FLD("ROI2SUBSV", 2, 4), FLD("ROI2NB", 5, 12)),
	REG(0x26, "REGCONFIG3HEIGHT", FLD("ROI3HEIGHT", 0, 10)),
	REG(0x27, "REGCONFIG3OFFSETROW", FLD("ROI3OFFSETLIN", 0, 10)),
	REG(0x28, "REGCONFIG3MISC", FLD("ROI3FLIPV", 0, 0), FLD("ROI3SUBSV", 1, 3)),
	REG(0x29, "REGCONFIG4HEIGHT", FLD("ROI4HEIGHT", 0, 10)),
	REG(0x2A, "REGCONFIG4OFFSETROW", FLD("ROI4OFFSETLIN", 0, 10)),
	REG(0x2B, "REGCONFIG4MISC", FLD("ROI4FLIPV", 0, 0), FLD("ROI4SUBSV", 1, 3)),
	REG(0x2C, "REGCLAMP1", FLD("CLAMPADDOFFSET", 0, 11)),
	REG(0x2D, "REGCLAMP2", FLD("CLAMPMANUALOFFSET0", 0, 11)),
	REG(0x2E, "REGCLAMP3", FLD("CLAMPMANUALOFFSET1", 0, 11)),
	REG(0x2F, "REGDIGGAINB", FLD("RELATIVEGAINB", 0, 9)),
	REG(0x30, "REGDIGGAINGB", FLD("RELATIVEGAINGB", 0, 9)),
	REG(0x31, "REGDIGGAINR", FLD("RELATIVEGAINR", 0, 9)),
	REG(0x32, "REGDIGGAINGR", FLD("RELATIVEGAINGR", 0, 9)),
	REG(0x33, "REGHDR1", FLD("HDRCOEFA", 0, 3), FLD("HDRCOEFB", 4, 7), FLD("HDRCOEFC", 8, 11),
	    FLD("HDRCOEFD", 12, 15)),
	REG(0x34, "REGHDR2", FLD("HDROFFSET", 0, 9), FLD("HDRPARITY", 10, 10),
	    FLD("HDRRATIO", 11, 14), FLD("DEFCORMODE", 15, 15)),
	REG(0x35, "REGHDR3", FLD("HDRSATURATIONTH", 0, 11)),
	REG(0x36, "REGSTATISTIC1", FLD("MMTHMAX", 0, 11)),
	REG(0x37, "REGSTATISTIC2", FLD("MMTHMIN", 0, 11)),
	REG(0x38, "REGTEST1", FLD("PATTERNCINCR", 0, 2), FLD("PATTERNRINCR", 3, 5),
	    FLD("PATTERNFINCR", 6, 8)),
	REG(0x39, "REGTEST2", FLD("PATTERNINITVAL", 0, 11)),
	REG(0x3A, "REGLUT0", FLD("LUTL0", 0, 12)),
	REG(0x3B, "REGLUT1", FLD("LUTL1", 0, 12)),
	REG(0x3C, "REGLUT2", FLD("LUTL2", 0, 12)),
	REG(0x3D, "REGLUT3", FLD("LUTL3", 0, 12)),
	REG(0x3E, "REGLUT4", FLD("LUTL4", 0, 12)),
	REG(0x3F, "REGLUT5", FLD("LUTL5", 0, 12)),
	REG(0x40, "REGLUT6", FLD("LUTL6", 0, 12)),
	REG(0x41, "REGLUT7", FLD("LUTL7", 0, 12)),
	REG(0x42, "REGLUT8", FLD("LUTL8", 0, 12)),
	REG(0x43, "REGFASTEXPOSURE1", WHOLE("FEXPTINT1")),
	REG(0x44, "REGFASTEXPOSURE2", FLD("FEXPCONTINOUS", 0, 0), FLD("FEXPSUBV", 1, 3),
	    FLD("FEXPVALEN", 4, 4), FLD("FEXPDISPLAYEN", 5, 5), FLD("FEXPIMAGEONLYEN", 6, 6),
	    FLD("FEXPTINTRATIOEN", 7, 7), FLD("FEXPTINTRATIO", 8, 11), FLD("FEXPMETHOD", 12, 13),
	    FLD("HISTOEN", 14, 14), FLD("BAYERORDER", 15, 15)),
	REG(0x45, "REGFASTEXPOSURE3", FLD("FEXPMTARGET", 0, 7), FLD("FEXPHNBPIXSAT", 8, 15)),
	REG(0x46, "REGFASTEXPOSURE4", FLD("FEXPNBPIXSAT", 0, 6), FLD("FEXPTHSAT", 7, 13)),
	REG(0x47, "REGFASTEXPOSURE5", FLD("FEXPAPERTURE", 0, 3), FLD5("FEXPCLAMPFREN", 4, 4),
	    FLD5("FEXPSMOOTHCOEF", 5, 7)),
	REG(0x48, "REGAIMER", FLD("AIMERFORCEVAL", 0, 0), FLD("AIMERMODE", 1, 2)),
	REG(0x49, "REGMIPI1", WHOLE("MIPISKEWCALTIMEI")),
	REG(0x4A, "REGMIPI2", WHOLE("MIPISKEWCALTIMEP")),
	REG(0x4B, "REGMIPI3", FLD("MIPIAUTOPDEN", 0, 0), FLD("MIPINOCAL", 1, 1),
	    FLD("MIPITXRCAL", 2, 3), FLD("MIPIRCALT", 4, 5), FLD("MIPILULPSCLKENABLE", 6, 6),
	    FLD("MIPILULPSENABLE", 7, 10), FLD("MIPICONTINOUSHSCLK", 11, 11)),
	REG(0x4C, "REGMIPI4", FLD("MIPICLKLANEEN", 0, 0), FLD("MIPIDATALANEEN", 1, 4),
	    FLD("MIPIDELAYREQUEST", 5, 12)),
	REG5(0x4D, "REGSROI1", FLD("SMROIOUTPUTMODE", 0, 1), FLD("SMROINOISEREMOVEN", 2, 2),
	     FLD("SMROINOISETHRESHOLD", 3, 10)),
	REG5(0x4E, "REGSROI2", FLD("SMROIHFTHRESHOLD", 0, 7), FLD("SMROIMACROTHRESHOLD", 8, 11)),
	REG(0x4F, "REGTIMINGADDRESS", FLD("TIMINGRAMADDRESS", 0, 8)),
	REG(0x50, "REGTIMINGRAMWRITE", FLD("TIMINGWRAMWRITE", 0, 7)),
	REG(0x51, "REGFBTIMINGRAMREAD", FLD("TIMINGRAMREAD", 0, 7)),
	REG(0x73, "REGFBLINELENGTH", WHOLE("LINELENGTHREAL")),
	REG(0x74, "REGFBSTATE", FLD("STATELINE", 0, 7), FLD("STATEGLOBAL", 8, 15)),
	REG(0x75, "REGFBERROR", FLD("FRAMEERROR", 0, 2), FLD("LINEERROR", 3, 5),
	    FLD("FBFEXPERROR", 6, 7), FLD("FBUNCONNECTEDERROR", 8, 8)),
	REG(0x76, "REGFBTINTLL", WHOLE("FBTINTLL")),
	REG(0x77, "REGFBFRAMEPERIOD", WHOLE("FBFRAMEPERIOD")),
	REG(0x78, "REGFBSPYTINT1LL", WHOLE("FBSPYTINT1LL")),
	REG(0x79, "REGFBSPYTINT1CK", WHOLE("FBSPYTINTCK")),
	REG(0x7A, "REGFBSPYTINT2LL", WHOLE("FBSPYTINT2LL")),
	REG(0x7B, "REGFBSPYTINT2CK", WHOLE("FBSPYTINT2CK")),
	REG(0x7F, "REGFBCHIPID", WHOLE("FBCHIPID"), FLD("ANALOGVERSION", 0, 3),
	    FLD("DIGITALVERSION", 4, 7), FLD("SENSORSIZE", 8, 11), FLD("SENSORFAMILY", 12, 15)),
	REG(0xC2, "REGMISSINGCODERECOVERY", FLD("ENABLE", 8, 8)),
	REG(0xC3, "REGTEST3", FLD("DTEST0SEL", 0, 7), FLD("DTEST1SEL", 8, 15)),
	REG(0xE6, "REGTEST4", FLD("CLKDYNFORCEEN", 7, 7), FLD("READDYNFORCEEN", 8, 8)),
	REG(0xF0, "REGMIPISETTING", FLD("MIPIOVERHEAD", 0, 6)),
	REGNF(0xFE, SZ_2MP, "REGFBPARTNUMBER2MP"),
	REGNF(0xFF, SZ_5MP, "REGFBPARTNUMBER3AND5MP"),
	REGNF(0x86, SZ_ALL, "UnknownReg"),
	REGNF(0x88, SZ_ALL, "UnknownReg"),
	REGNF(0x89, SZ_ALL, "UnknownReg"),
	REGNF(0x8A, SZ_ALL, "UnknownReg"),
	REGNF(0x8B, SZ_ALL, "UnknownReg"),
	REGNF(0x8C, SZ_ALL, "UnknownReg"),
	REGNF(0xBA, SZ_ALL, "UnknownReg"),
	REGNF(0xBB, SZ_ALL, "UnknownReg"),
	REGNF(0xBD, SZ_ALL, "UnknownReg"),
	REGNF(0xBF, SZ_ALL, "UnknownReg"),
	REGNF(0xC7, SZ_ALL, "UnknownReg"),
	REGNF(0xD7, SZ_ALL, "UnknownReg"),
	REGNF(0xD8, SZ_ALL, "UnknownReg"),
	REGNF(0xD9, SZ_ALL, "UnknownReg"),
	REGNF(0xDA, SZ_ALL, "UnknownReg"),
	REGNF(0xDB, SZ_ALL, "UnknownReg"),
	REGNF(0xDC, SZ_ALL, "UnknownReg"),
	REGNF(0xDD, SZ_ALL, "UnknownReg"),
	REGNF(0xDE, SZ_ALL, "UnknownReg"),
};

// SZ_ALL is accepted before the id size is looked at, so entries common to the sizes are printed
// even when the id size is 0 or unknown.
static bool sizeMatches(const struct vararo_manager *st, u8 sizes)
{
	if (sizes == SZ_ALL)
		return true;
	// The limit of 8 matches the width of the u8 mask and keeps the shift in range. With id size 2
	// the bit is 0x4: it meets SZ_5MP (0x4) but not SZ_2MP (0x2).
	return st->sensorIdSize < 8 && (sizes & (1u << st->sensorIdSize));
}

// Reads each selected register once and takes its fields from that one value, so the field rows
// always agree with the register row above them.
void VARARO_PrintSensorRegisters(struct vararo_manager *st, const char *title, struct seq_file *s)
{
	size_t i;

	sensor_seq_header(s, "VARARO", title);
	for (i = 0; i < ARRAY_SIZE(vararoRegisters); i++) {
		const struct vararo_reg_desc *r = &vararoRegisters[i];
		const struct vararo_field_desc *f;
		u16 value;

		if (!sizeMatches(st, r->sizes))
			continue;
		/* A failed read shows 0 (the zeroed buffer); the access already logged it. */
		VARARO_ReadRegisterValue(st, r->addr, &value);
		// The address part takes 13 characters and the name is padded to 37, together 50. That is
		// the width of the field labels below, so the values of both row kinds start in the same
		// column.
		seq_printf(s, "| reg@0x%04x : %-37s 0x%04x\n", r->addr, r->name, value);
		for (f = r->fields; f && f->name; f++) {
			char label[48];
			// Width is hi - lo + 1 bits. For ROI1DIGITALGAIN, bits 4 to 15, the mask is (1 << 12)
			// - 1 = 0xFFF, and a register value of 0x1234 gives 0x123, printed as 291. A whole
			// register shifts by 16, which still fits the 32-bit constant.
			u32 mask = (1u << (f->hi - f->lo + 1)) - 1;

			if (!sizeMatches(st, f->sizes))
				continue;
			// Prefix and name are joined first so that the padding covers both. The buffer holds
			// names of up to 44 characters; snprintf cuts longer ones.
			snprintf(label, sizeof(label), " > %s", f->name);
			seq_printf(s, "| %-50s %d\n", label, (int)((value >> f->lo) & mask));
		}
	}
	sensor_seq_footer(s);
}

// Shows what the bus answers, independent of the table and the id size. An address whose read
// fails gets no row, so gaps in the list are failed reads and not zero values.
void VARARO_DumpAllSensorRegisters(struct vararo_manager *st, const char *title, struct seq_file *s)
{
	// Wider than the address on purpose: a u8 counter would wrap from 0xFF to 0 and the loop would
	// never end.
	u32 addr;

	sensor_seq_header(s, "VARARO", title);
	for (addr = 0; addr <= 0xFF; addr++) {
		u16 value;

		if (VARARO_ReadRegisterValue(st, (u16)addr, &value) == 0)
			seq_printf(s, "| reg@0x%04x : 0x%04x\n", addr, value);
	}
	sensor_seq_footer(s);
}
