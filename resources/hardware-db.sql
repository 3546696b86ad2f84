-- Source of the hardware database compiled into the kit. The build runs it through the sqlite3
-- command-line tool into a fresh database file and embeds that file as a byte array.
-- Column order matters: board lookups select "Type, *" and read the columns by position.

PRAGMA encoding = 'UTF-8';
PRAGMA journal_mode = DELETE;
PRAGMA page_size = 4096;

BEGIN;

CREATE TABLE hwlist (
  Magic INTEGER,
  ModelNum TEXT,
  OptionId INTEGER UNIQUE,
  Description TEXT,
  Type TEXT NOT NULL,
  nSynth INTEGER,
  FastTransfer TEXT,
  MaxImageSize INTEGER,
  SimultaneousPlayback TEXT,
  MaxImageRate INTEGER,
  LowerFreq INTEGER,
  UpperFreq INTEGER,
  FreqBits INTEGER,
  AmplBits INTEGER,
  PhsBits INTEGER,
  LUTDepth INTEGER,
  LUTAmplBits INTEGER,
  LUTPhaseBits INTEGER,
  LUTSyncAnlgBits INTEGER,
  LUTSyncDigBits INTEGER,
  SysClock INTEGER,
  Channels INTEGER,
  RemoteUpgrade TEXT,
  ChannelComp INTEGER
);

CREATE TABLE xtalparam (
  Type TEXT,
  Name TEXT,
  Wavelength REAL,
  RefractiveIndex REAL,
  AcousticVelocity REAL
);

CREATE TABLE aodevice (
  Model TEXT UNIQUE,
  Crystal TEXT,
  CentreFrequency REAL,
  GeomConstant REAL,
  SweepBW REAL,
  Wavelength REAL
);

-- SQLite keeps an (empty) sqlite_sequence table once any AUTOINCREMENT table has existed; the
-- database has always carried one, so make it and drop the helper that created it.
CREATE TABLE seq_seed (id INTEGER PRIMARY KEY AUTOINCREMENT);
DROP TABLE seq_seed;

-- Crystal materials: refractive index per optical wavelength (um), acoustic velocity (mm/us).
INSERT INTO xtalparam (Type, Name, Wavelength, RefractiveIndex, AcousticVelocity) VALUES
 ('PbMoO4', 'Lead Molybdate', 0.442, 2.589, 3.63),
 ('PbMoO4', 'Lead Molybdate', 0.488, 2.502, 3.63),
 ('PbMoO4', 'Lead Molybdate', 0.532, 2.452, 3.63),
 ('PbMoO4', 'Lead Molybdate', 0.633, 2.386, 3.63),
 ('PbMoO4', 'Lead Molybdate', 0.78, 2.34, 3.63),
 ('PbMoO4', 'Lead Molybdate', 0.83, 2.33, 3.63),
 ('PbMoO4', 'Lead Molybdate', 1.064, 2.303, 3.63),
 ('PbMoO4', 'Lead Molybdate', 1.15, 2.297, 3.63),
 ('PbMoO4', 'Lead Molybdate', 1.3, 2.29, 3.63),
 ('PbMoO4', 'Lead Molybdate', 1.55, 2.282, 3.63),
 ('TeO2', 'Tellurium Dioxide', 0.351, 2.585, 4.21),
 ('TeO2', 'Tellurium Dioxide', 0.364, 2.535, 4.21),
 ('TeO2', 'Tellurium Dioxide', 0.405, 2.431, 4.21),
 ('TeO2', 'Tellurium Dioxide', 0.442, 2.375, 4.21),
 ('TeO2', 'Tellurium Dioxide', 0.488, 2.33, 4.21),
 ('TeO2', 'Tellurium Dioxide', 0.515, 2.311, 4.21),
 ('TeO2', 'Tellurium Dioxide', 0.532, 2.301, 4.21),
 ('TeO2', 'Tellurium Dioxide', 0.633, 2.259, 4.21),
 ('TeO2', 'Tellurium Dioxide', 0.78, 2.229, 4.21),
 ('TeO2', 'Tellurium Dioxide', 0.83, 2.223, 4.21),
 ('TeO2', 'Tellurium Dioxide', 1.064, 2.204, 4.21),
 ('TeO2', 'Tellurium Dioxide', 1.3, 2.195, 4.21),
 ('TeO2', 'Tellurium Dioxide', 1.55, 2.19, 4.21),
 ('TeO2(S)', 'Tellurium Dioxide (Shear Mode)', 0.351, 2.798, 0.62),
 ('TeO2(S)', 'Tellurium Dioxide (Shear Mode)', 0.364, 2.738, 0.62),
 ('TeO2(S)', 'Tellurium Dioxide (Shear Mode)', 0.405, 2.615, 0.62),
 ('TeO2(S)', 'Tellurium Dioxide (Shear Mode)', 0.442, 2.549, 0.62),
 ('TeO2(S)', 'Tellurium Dioxide (Shear Mode)', 0.488, 2.496, 0.62),
 ('TeO2(S)', 'Tellurium Dioxide (Shear Mode)', 0.515, 2.473, 0.62),
 ('TeO2(S)', 'Tellurium Dioxide (Shear Mode)', 0.532, 2.461, 0.62),
 ('TeO2(S)', 'Tellurium Dioxide (Shear Mode)', 0.633, 2.412, 0.62),
 ('TeO2(S)', 'Tellurium Dioxide (Shear Mode)', 0.78, 2.377, 0.62),
 ('TeO2(S)', 'Tellurium Dioxide (Shear Mode)', 0.83, 2.369, 0.62),
 ('TeO2(S)', 'Tellurium Dioxide (Shear Mode)', 1.064, 2.347, 0.62),
 ('TeO2(S)', 'Tellurium Dioxide (Shear Mode)', 1.3, 2.337, 0.62),
 ('TeO2(S)', 'Tellurium Dioxide (Shear Mode)', 1.55, 2.331, 0.62),
 ('a-Quartz', 'Alpha Quartz', 0.231, 1.61, 5.7),
 ('a-Quartz', 'Alpha Quartz', 0.334, 1.586, 5.7),
 ('a-Quartz', 'Alpha Quartz', 0.34, 1.57, 5.7),
 ('a-Quartz', 'Alpha Quartz', 0.365, 1.563, 5.7),
 ('a-Quartz', 'Alpha Quartz', 0.41, 1.557, 5.7),
 ('a-Quartz', 'Alpha Quartz', 0.5, 1.55, 5.7),
 ('a-Quartz', 'Alpha Quartz', 0.589, 1.545, 5.7),
 ('a-Quartz', 'Alpha Quartz', 0.768, 1.54, 5.7),
 ('a-Quartz', 'Alpha Quartz', 1.16, 1.53, 5.7),
 ('FusedSilica', 'Fused Silica', 0.257, 1.503, 5.96),
 ('FusedSilica', 'Fused Silica', 0.355, 1.476, 5.96),
 ('FusedSilica', 'Fused Silica', 0.442, 1.466, 5.96),
 ('FusedSilica', 'Fused Silica', 0.488, 1.463, 5.96),
 ('FusedSilica', 'Fused Silica', 0.515, 1.462, 5.96),
 ('FusedSilica', 'Fused Silica', 0.633, 1.457, 5.96),
 ('FusedSilica', 'Fused Silica', 1.064, 1.45, 5.96),
 ('FusedSilica(S)', 'Fused Silica (Shear Mode)', 0.257, 1.503, 3.76),
 ('FusedSilica(S)', 'Fused Silica (Shear Mode)', 0.355, 1.476, 3.76),
 ('FusedSilica(S)', 'Fused Silica (Shear Mode)', 0.442, 1.466, 3.76),
 ('FusedSilica(S)', 'Fused Silica (Shear Mode)', 0.488, 1.463, 3.76),
 ('FusedSilica(S)', 'Fused Silica (Shear Mode)', 0.515, 1.462, 3.76),
 ('FusedSilica(S)', 'Fused Silica (Shear Mode)', 0.633, 1.457, 3.76),
 ('FusedSilica(S)', 'Fused Silica (Shear Mode)', 1.064, 1.45, 3.76),
 ('Ge', 'Germanium', 2, 4.1, 5.5),
 ('Ge', 'Germanium', 2.5, 4.066, 5.5),
 ('Ge', 'Germanium', 3, 4.045, 5.5),
 ('Ge', 'Germanium', 4, 4.025, 5.5),
 ('Ge', 'Germanium', 5, 4.016, 5.5),
 ('Ge', 'Germanium', 6, 4.011, 5.5),
 ('Ge', 'Germanium', 7, 4.008, 5.5),
 ('Ge', 'Germanium', 8, 4.006, 5.5),
 ('Ge', 'Germanium', 9, 4.005, 5.5),
 ('Ge', 'Germanium', 10.6, 4.003, 5.5);

-- Board and device catalogue.
-- The maker's catalogue for the built-in hardware database: the rows of `hwlist` (boards and
-- options, found by the 16-bit magic number each board reports) and of `aodevice` (acousto-optic
-- device models).
-- Flag columns hold "TRUE"/"True"/"true"/"FALSE" or a number, read as the board description
-- rules say (a number: firmware major >= number; ChannelComp: firmware revision >= number).

INSERT INTO hwlist (Magic, ModelNum, OptionId, Description, Type, nSynth, FastTransfer, MaxImageSize,
                    SimultaneousPlayback, MaxImageRate, RemoteUpgrade) VALUES
 (0x7A01, 'NyxP', NULL, 'Image controller with image table, USB and Ethernet', 'Controller', 1, 'TRUE', 1048576, 'TRUE', 1000000, '2'),
 (0x7A02, 'NyxC', NULL, 'Compact controller, single image', 'Controller', 1, 'FALSE', 4096, 'FALSE', 250000, 'FALSE'),
 (0x7A03, 'NyxX', NULL, 'Dual-synthesiser image controller', 'Controller', 2, 'True', 8388608, 'true', 2000000, 'TRUE');

INSERT INTO hwlist (Magic, ModelNum, OptionId, Description, Type, MaxImageRate, LowerFreq, UpperFreq,
                    FreqBits, AmplBits, PhsBits, LUTDepth, LUTAmplBits, LUTPhaseBits, LUTSyncAnlgBits,
                    LUTSyncDigBits, SysClock, Channels, RemoteUpgrade, ChannelComp) VALUES
 (0x7B04, 'Nyx4',  NULL, 'Four-channel synthesiser, 20 to 200 MHz', 'Synthesiser', 1000000, 20, 200, 16, 10, 12, 12, 12, 14, 12, 12, 500, 4, 'TRUE', 73),
 (0x7B05, 'Nyx4b', NULL, 'Four-channel synthesiser, 40 to 400 MHz', 'Synthesiser', 1500000, 40, 400, 32, 10, 14, 12, 12, 14, 12, 12, 1000, 4, 'TRUE', 68),
 (0x7B06, 'Nyx4c', NULL, 'Two-channel synthesiser, 5 to 125.5 MHz', 'Synthesiser', 500000, 5, 125.5, 16, 10, 12, 10, 10, 12, 10, 8, 300.5, 2, '1', 0),
 (0x7B07, 'Nyx1',  NULL, 'Single-channel synthesiser, 50 to 150 MHz', 'Synthesiser', 250000, 50, 150, 16, 10, 12, 12, 12, 14, 12, 12, 500, 1, 'FALSE', NULL);

-- A unit whose two boards report the same magic number.
INSERT INTO hwlist (Magic, ModelNum, OptionId, Description, Type, nSynth, FastTransfer, MaxImageSize,
                    SimultaneousPlayback, MaxImageRate, RemoteUpgrade) VALUES
 (0x7C01, 'NyxS', NULL, 'Stand-alone unit, controller board', 'Controller', 1, 'FALSE', 4096, 'FALSE', 100000, 'FALSE');
INSERT INTO hwlist (Magic, ModelNum, OptionId, Description, Type, MaxImageRate, LowerFreq, UpperFreq,
                    FreqBits, AmplBits, PhsBits, LUTDepth, LUTAmplBits, LUTPhaseBits, LUTSyncAnlgBits,
                    LUTSyncDigBits, SysClock, Channels, RemoteUpgrade, ChannelComp) VALUES
 (0x7C01, 'NyxS', NULL, 'Stand-alone unit, synthesiser board', 'Synthesiser', 100000, 60, 120, 16, 10, 12, 12, 12, 14, 12, 12, 500, 4, 'FALSE', 80);

-- Rows of other kinds, which the board lookup passes over.
INSERT INTO hwlist (Magic, ModelNum, OptionId, Description, Type) VALUES
 (NULL,   'FX2',    1, 'Doubled system clock option', 'Option'),
 (0x7D01, 'NyxAmp', NULL, 'Four-channel RF amplifier', 'Amplifier');

INSERT INTO aodevice (Model, Crystal, CentreFrequency, GeomConstant, SweepBW, Wavelength) VALUES
 ('AOM-T040-1064', 'TeO2',           40, 0.08, 10, 1.064),
 ('AOM-T080-1064', 'TeO2',           80, 0.10, 20, 1.064),
 ('AOM-T110-0532', 'TeO2',          110, 0.12, 30, 0.532),
 ('AOM-T200-0405', 'TeO2',          200, 0.15, 50, 0.405),
 ('AOD-S050-0633', 'TeO2(S)',        50, 0.50, 25, 0.633),
 ('AOD-S075-0488', 'TeO2(S)',        75, 0.60, 40, 0.488),
 ('AOD-S100-0780', 'TeO2(S)',       100, 0.70, 50, 0.78),
 ('AOD-S090-1064', 'TeO2(S)',        90, 0.65, 60, 1.064),
 ('AOM-P080-0633', 'PbMoO4',         80, 0.09, 20, 0.633),
 ('AOM-P110-0442', 'PbMoO4',        110, 0.11, 25, 0.442),
 ('AOM-P200-0532', 'PbMoO4',        200, 0.14, 50, 0.532),
 ('AOM-Q027-0365', 'a-Quartz',       27, 0.05,  5, 0.365),
 ('AOM-Q080-0589', 'a-Quartz',       80, 0.07, 10, 0.589),
 ('AOM-F040-0355', 'FusedSilica',    40, 0.06,  8, 0.355),
 ('AOM-F080-0257', 'FusedSilica',    80, 0.08, 15, 0.257),
 ('AOM-F110-1064', 'FusedSilica',   110, 0.09, 20, 1.064),
 ('AOM-FS24-0633', 'FusedSilica(S)', 24, 0.20,  6, 0.633),
 ('AOM-FS60-0442', 'FusedSilica(S)', 60, 0.25, 12, 0.442),
 ('AOM-G040-1060', 'Ge',             40, 0.30, 10, 10.6),
 ('AOM-G060-0900', 'Ge',             60, 0.35, 20, 9),
 ('AOM-G080-0500', 'Ge',             80, 0.40, 25, 5);

COMMIT;
