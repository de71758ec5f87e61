// SPDX-License-Identifier: MIT
// The filtered pictures the tests expect, pinned by digest: the sample and
// every picture the end-to-end tests show, each worked out apart from the
// program's code by tests/oracle/falloff_oracle.py (Python's binary64 floats,
// the C library's exp, round half to even: the filter's contract step by
// step). The decoded input is pinned too, so that a changed input (another
// encoder, decoder or test picture) is told apart from a changed filter.
//
// To pin a new picture: run the test that uses it with FALLOFF_ORACLE_DUMP
// naming a directory, where the inputs that have no pin are written as PPM
// files, then `tests/oracle/falloff_oracle.py ppm FILE` (or `picture COLS
// ROWS SEED` for a testPicture shown 1:1) prints the two digests for a row.
#pragma once

#include "sha256.hpp"

#include <opencv2/core.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

// SHA-256 of a CV_8UC3 matrix's pixels: blue, green, red, row after row,
// without any padding.
inline std::string pixelDigest(const cv::Mat& image)
{
    // The rows are fed one after another into a single running hash, so a matrix with gaps between
    // its rows, such as a view into a larger one, gives the same digest as a continuous copy of
    // it. The size is not hashed: 2x3 and 3x2 pixels with the same bytes in the same order would
    // digest alike, which is why pinFor compares cols and rows as well.
    Sha256 digest;
    // Each row is hashed from its own start and for its pixel bytes alone: a CV_8UC3 row of 301
    // pixels gives 301 * 3 = 903 bytes, however far apart the rows lie. The cast makes the product
    // a std::size_t. The type is not checked here, so a matrix of another type is hashed as its
    // raw bytes. One without rows adds nothing, and the result is then the digest of no bytes.
    for (int y = 0; y < image.rows; ++y)
        digest.add(image.ptr<std::uint8_t>(y), std::size_t(image.cols) * image.elemSize());
    // The text is compared character by character with the tables below, so it has to come in
    // their form: 64 lowercase hex digits with nothing between them.
    return digest.hex();
}

// How the decoded input of a row comes about. The lookups in this header go by size and digest and
// do not read it, so it has no part in which row an input is matched to.
enum class Source {
    // PNG gives back the very pixels that were written, so the input's digest depends on
    // testPicture alone and not on the encoder's settings.
    Picture,     // testPicture(cols, rows, seed), through a lossless file (PNG)
    // The third channel is red in OpenCV's blue, green, red order. Once loaded, the three bytes of
    // each pixel are equal, and the digest is taken over all three, not over the single grey one.
    GreyPicture, // its third channel alone, as a grey PNG: loaded as three equal channels
    // JPEG is lossy, so these input digests hold for one pairing of encoder and decoder results.
    // When either comes to round differently, the input finds no row and is reported as having no
    // pinned result, not as a wrong filter.
    JpegPicture, // testPicture through OpenCV's JPEG encoder at its default quality, decoded by OpenCV
    // No testPicture is involved, so the row's seed is 0 and its size is that of the decoded file,
    // 720x480.
    Sample,      // the bundled quor.jpg, decoded
    // For these rows the name field is the file's own name, extension included, and the seed is 0.
    // The size is that of the matrix the decoder returns, which for a damaged file is still a
    // whole picture.
    BadFile,     // tests/bad_files/NAME as OpenCV decodes it
};

// Rows are filled in by position, so the order of the fields is part of the table's format. The
// two digests have the same type: swapped, they would still compile, and the input would then no
// longer be found.
struct PinnedPicture {
    // Shown in the failure messages, and the key by which the rows of pinnedFits refer to this
    // picture. A rename has to be made in both tables, or the fitted sizes are no longer found.
    const char* name;
    // Rows may share size and seed and differ in this alone: grey_200x150_seed4 and
    // picture_200x150_seed4 are two inputs with two digests.
    Source source;
    // Columns come first here, as in testPicture's arguments, while cv::Mat's own constructor and
    // create take rows first. The size is that of the decoded input, which pinFor compares field
    // by field.
    int cols, rows, seed;
    // The key of the lookup. It is taken before the filter runs, so a match proves that the test
    // started from the very pixels the oracle was given.
    const char* input;    // SHA-256 of the decoded input (pixelDigest)
    // It may equal the input's digest where the falloff leaves every pixel as it was:
    // picture_1x1_seed8 and size-negative-height.bmp have the same value in both fields.
    const char* filtered; // of the input after the falloff
};

// pinFor searches this from the top, and the order of the rows is only for the reader. Size alone
// does not tell the rows apart: 301x201 stands here with seeds 1, 5 and 11, and the input digest
// decides between them. Being inline, the table is one object however many tests include the
// header, and the pointers pinFor returns into it stay valid as long as the program runs.
inline const PinnedPicture pinnedPictures[] = {
    // The bundled sample: shown by default, and in the README's screenshot.
    {"sample", Source::Sample, 720, 480, 0, "9f15266e301608762b66fe7d64aa6d92522fb65daa92837eb7bf625a769b7a7e",
     "32801807d7cafe5b571168af91995fc1b1f2d9662eb67a8b339b98372ed6a713"},
    // e2e_test: the files shown 1:1, and the files the arguments choose between.
    {"picture_301x201_seed1", Source::Picture, 301, 201, 1,
     "e06dfd5960532081574f2a28f0510be61b88ab11af3f45f5d856914144657947",
     "025549ea6f8b960ac4d0526c3cf7f308a7cdc7f2e6f309dcd1ea211bf36d767b"},
    {"picture_240x160_seed2", Source::Picture, 240, 160, 2,
     "839a70a8625afe1f4fa0433e5f75d96e428af67bf3fb4812227a051893757a4a",
     "ab9cff9b76068fa3a84c7df36f251eed75db0a50f7d145fdc59931b3996233be"},
    {"jpeg_320x200_seed3", Source::JpegPicture, 320, 200, 3,
     "134804310936fbe5ddb9459a1cd7f341572d1504ac72ba58566e00f9de7568e0",
     "2fd8d6b15bcc15d9b6d46405704f3ca2e685d90ba577451881f0aa628987a0b8"},
    {"grey_200x150_seed4", Source::GreyPicture, 200, 150, 4,
     "91ea889431e06f29437b072e0ca7dbdeafc0f4c2030b7c8a1d0fe7585f867b86",
     "e976866e669053fbc16ed074629ce041cc358d50314c9342642cf5d2fbc87270"},
    {"picture_301x201_seed5", Source::Picture, 301, 201, 5,
     "0a9661ad5e40012810c6ec3c2e1200b7bdda1d7984f1ebf0d0adb6d5081d24e6",
     "a467949be10bfb335b7410ba533e8f28aa99787d723be033a0361fc29baf38b6"},
    {"jpeg_257x129_seed6", Source::JpegPicture, 257, 129, 6,
     "b046dde4db6ceae115c57a7d63f6eb030cd37e11f2ae8d22a8a43c0fad533fce",
     "3a17c8dbf3189d2fb3018325144829e6752d80738d02c0b88bee7d0d29214f09"},
    {"jpeg_180x120_seed7", Source::JpegPicture, 180, 120, 7,
     "078c2ca2356d7f62ff723b3834fe4347749e5ef52c1adccde1b4145ad77da33d",
     "5e21495e08a035f0763c7f5b289bcc8be200ca39a48cb485ead46f863041821a"},
    {"picture_211x133_seed8", Source::Picture, 211, 133, 8,
     "8b6183e5b2baf4a748a4e622079d90d2fefad39fa48d443c5705a3d02a74e368",
     "1430e5c94094702484fa33c12b76bfad8ad3d0cacc810567008c78c927f49c0d"},
    {"picture_150x190_seed9", Source::Picture, 150, 190, 9,
     "a329dcab071301f26aa91a9a43364e11fdc7b65b3b523ea785ddf593d1bc51a8",
     "4494eb78a29a15cf96bdd855cb4bd22f8747cf75ab4a5e1a2ec9f4bef00dfc64"},
    // e2e_test: the images smaller than the toolkit's smallest window.
    {"picture_1x1_seed8", Source::Picture, 1, 1, 8, "bebb8735f48c60a605972ff4a0223cc8a99a54bbc5dd271ddc81741396062e28",
     "bebb8735f48c60a605972ff4a0223cc8a99a54bbc5dd271ddc81741396062e28"},
    {"picture_2x3_seed17", Source::Picture, 2, 3, 17,
     "795d3bd3d1f69cdc62d43c03647af7bb3aa9800237bf2f0f1f2c333b285def72",
     "34f86a3d6a9769677c99daf1539e1c80711723185d1a7562fe22f53a1664e45b"},
    {"picture_16x16_seed128", Source::Picture, 16, 16, 128,
     "52006f5bd8791f7318cb48e7d3eaa13fb97d6a78de35912d6077055daf1969a2",
     "724f175163dc2d731bbcb48d1011cc522c0832653f173fec23aed3db766e7e41"},
    {"picture_37x29_seed288", Source::Picture, 37, 29, 288,
     "658bc6b7b6617180495c3e8680f18869194abaceacd3bee49f08abdd7d2690fe",
     "aa88ac813da1a18b2edf27a7833b155e88e8402e27835b36266e54e19abf7b35"},
    {"picture_60x8_seed428", Source::Picture, 60, 8, 428,
     "c487892902224ecf13b9099cd982bec87e4eed4cb9756b61b4ab68bd67abe026",
     "9b3cb4cdd08f5da6004f62ee7a050d0a799a13b20d904ec2bd524ce409d66b80"},
    {"picture_3x40_seed61", Source::Picture, 3, 40, 61,
     "187ca835a9789335b66630a40ebcbcc8ccfb13a5adc2f3969d18223492d6fe13",
     "ca01a9bfa3845bfbfe86bdf1044ea64b694bef9300076d01d1094db0bce581d0"},
    {"picture_68x69_seed545", Source::Picture, 68, 69, 545,
     "17fc5dc19ad8c46c3cfd3fb0d4e69b3255f3885a521ab553169a5dc74325ad2f",
     "2371dabac23c33f84f956ea57518a9fe3a79418de68a3b84530a5e665427d655"},
    {"picture_69x68_seed551", Source::Picture, 69, 68, 551,
     "c37ce3f08f5054651533f8942a5ef57440714dbce99d49325fc5aa5ae9278445",
     "b12a6ed46272c692c70014ef8a36ee2900cac324f53f8df5d093ebaf7b2226c1"},
    {"picture_90x20_seed650", Source::Picture, 90, 20, 650,
     "17bc4d45438788bb6533b2fbbf672499b443ee367267fb6522d53e973455383f",
     "905e04f2bf7f9d24090e10caf204fc0253b630d1bf27d2b6504e7bd30d8801e1"},
    // faults_test's small picture.
    {"picture_200x150_seed2", Source::Picture, 200, 150, 2,
     "ccab255f10272ea6f147fe9f4f16bf320bbea64d0e08737e28dc50c667952988",
     "b26b191d1970eb4ab813e6ecf6ac5d53c2a810a5d8dcdc4413cd64cc045a2a7a"},
    // wayland_test.
    {"picture_301x201_seed11", Source::Picture, 301, 201, 11,
     "44ad7ce6a7fb6a1db15a671049cb98f4308752adc3b9e69763380fdb89d9e558",
     "25c58ecda619271b301926a669bf53f543ea0fa057c3282c8fd3a65ba400ee44"},
    {"picture_240x160_seed11", Source::Picture, 240, 160, 11,
     "84e433d7cce08811662fe09e56bcca34c2c9a1810b01cf5f5ec8ae695add101c",
     "30c584345f480fa0552be4054f0d569e9f4fc9ae99b396a209d650334d024f07"},
    {"picture_257x129_seed11", Source::Picture, 257, 129, 11,
     "b87f64fa003018db49d3ea891701215bfb97c5b843e110c69966b1d733fe569f",
     "40f8289d0c3f2c707bc1dac5d63b8dcee6a248da66e774c16c316b8c7f21fc39"},
    {"picture_200x150_seed11", Source::Picture, 200, 150, 11,
     "b5ad8b740d4007443c60f310dc0ca897847136a83a7221a910d1779871f4fd3b",
     "048c3ec6480fc9d7652be139a388478d87e1e918ff6697d747846cace1e10b6a"},
    // window_managers_test: the full-size filtered images (their fitted copies
    // are worked out from these), and the keys' picture.
    {"picture_200x150_seed4", Source::Picture, 200, 150, 4,
     "92fe6e664acb2c4deff7c9d1e91f8848d2560e3775077212b8b947d835e539cd",
     "5a16de1f2cf8f33e62b28234a9ebb02899d143fea32f8fdf75115df58f07e415"},
    {"picture_1280x720_seed6", Source::Picture, 1280, 720, 6,
     "d2e7c5ad539c23119b4152bd45c7f3dfeafaa45d6353fbed2386aec57c4321c6",
     "a4e731ceba7036dcda6dd4c32a6d106689c750660123ecb598bdf595df016439"},
    {"picture_6000x4000_seed1", Source::Picture, 6000, 4000, 1,
     "9e43d7deffea2fa1584444e1c4812d2bef8769f8f50d5737ee314b0b5dc40ff8",
     "17606ded6d96e3c37ae5fa9781fcd476da937efd7c92df5bb5c46b0840b8993a"},
    {"picture_1000x5000_seed6", Source::Picture, 1000, 5000, 6,
     "0f20f2894a2681475b7a835c3d4335cad08337d62aabeb839a2b9e27e270237b",
     "683bc8fb3f1af31f0e177ceea160effc5012d5c4d41c865f7c6431413033a6e3"},
    {"picture_200x150_seed3", Source::Picture, 200, 150, 3,
     "5253ef71e2c40b610d4d49b12fe2cd8a952474b8b028b0c2b844150c0d7c5cc3",
     "d836a01b014cdb0b1273ffe925945899ec62edad5fab655c81097910b1578b6c"},
    // sway_test: a picture of odd sides, on an output at scale 2.
    {"picture_201x151_seed5", Source::Picture, 201, 151, 5,
     "6993b6be808a81233b100dc657a6d89025ef15b0f101d771c12f099ba4f12d41",
     "2822cf6a42bfe479d06dd9e218e96a6e325acb593775a31dbc305b7c018fd0c4"},
    // Two viewers at once, and the tiny image Qt gives a window larger than it.
    {"picture_200x150_seed1", Source::Picture, 200, 150, 1,
     "fdad77e2904371c72794342bb6a51ade04572cf25cb415c3353e8e5f18ea7743",
     "e8b6b32f2ff088af454ba601747a74975e6cc93c291f100490ae78805fa782d6"},
    {"picture_16x16_seed2", Source::Picture, 16, 16, 2,
     "430c292f20663566d677178ff4f02efb063f41e68e8e5d9758ad1cc7ec253b06",
     "d14fb7ccbcfda3f0b2984e703ef4fb728344268e2bde85adf0ee5fd39d165ec5"},
    // bad_files_test: the damaged files (tests/bad_files/) that their decoders
    // still show.
    {"exif-directory-beyond-segment.jpg", Source::BadFile, 80, 72, 0,
     "91a1951a43744e3411e5b52fae3c78895f6e5211ad29eccedd717ac629b6723b",
     "f8f4a467f80dc568aa201b7149ce734e915ab899a8d667d69ddda3d68e5b4658"},
    {"flipped-again-alpha.tiff", Source::BadFile, 80, 72, 0,
     "e5a48cdc4ab040477c3be143b6859a03d6483a75a19634053cf4b98ce58b5c21",
     "3b03a73a83d36af9b8e4d9a7efea1bb3102df882471204b1e51a16768d97fe79"},
    {"flipped-again-bits.pbm", Source::BadFile, 80, 72, 0,
     "159af92d0fda0160ece9fc15fb782a177cc166103dd903cb3eba5fe081454a33",
     "98e7fac0af84af9ac7cd4c214868aa76a83c8ff574f739901d68a9fac1426677"},
    {"flipped-again-colour.bmp", Source::BadFile, 80, 72, 0,
     "0a19133b46e73f28d318a2b98cef268bbb88c1905c2dc49900c7b63a779842bf",
     "d3f68850bcfc8177209d0c9df629a8ea79a5aa4d6dc49a7537423857ee347b84"},
    {"flipped-again-colour.jp2", Source::BadFile, 80, 72, 0,
     "d523312587e4c6de1c631d17c48bfd6c5c30a63baa1664258c16834ced69af0e",
     "3dfca1ae7e600f419ea487b81e6ea3a090161fcabb2280669a4c60cc79bc3472"},
    {"flipped-again-colour.ppm", Source::BadFile, 80, 72, 0,
     "3bc7ed80bbc347e84a6f9473ef04cfafbbd4ba0901a24d8f38fa153bb653661a",
     "87eca317448ebef97775bd6e2a6c123c6974c1d52e5da11a359b56333a072ed5"},
    {"flipped-again-colour.ras", Source::BadFile, 80, 72, 0,
     "186b36b34e5958a7f708bd8e83d3d557231911e97b58044e62e8155d6fdf20d5",
     "dd8927dde0a87711f17c0e7d394cb2517212ced8969a843a95578ea434396529"},
    {"flipped-again-deep.ppm", Source::BadFile, 80, 72, 0,
     "536ff49885577a03e489a803d62c5acd860e602f67ebc533721541b4385fad08",
     "4583f17684608847d73443d7adab6f1a24f993981f410d07cecb3d29aa68457d"},
    {"flipped-again-deep.tiff", Source::BadFile, 80, 72, 0,
     "d5a9ca3f11e31ec6901b27efb1f297c6aa4dbecea42a2a5321be475da7d6c8b3",
     "0f368f198b589078b3543d175f61bdef2227b0062e122ef6ea0be54af6fb72c4"},
    {"flipped-again-float.hdr", Source::BadFile, 80, 72, 0,
     "67d9892ce1cb002371fde1badab2b9d734eb803a9845235805c8617be1387bf9",
     "3963a72296a06d113d69fa8abafb0b6ff6f1dd6d5ba011ce2cd49126969fb5d6"},
    {"flipped-again-float.pfm", Source::BadFile, 80, 72, 0,
     "0ea46f25aad9f73380c68d1a96bdf81e0d88797dd84c223d5f522efe3a934c4f",
     "4ca67d2410e414d1733cff528c35c4caa133e62e9edee3a4d001a34606c73b56"},
    {"flipped-again-float.tiff", Source::BadFile, 80, 72, 0,
     "41e4d3249f4162018a621b208c8645a92ed85a4eebec69f50915b062db443c2e",
     "626430eb993620fefe6524209e2bf3292479f5343ebe0bd3a3f916db6b359935"},
    {"flipped-again-grey.bmp", Source::BadFile, 80, 72, 0,
     "32e89e154b8941e9a67f2c00d7119b5b0fe2a21236df4fad0a8a56f581872673",
     "bbdce0d1b17bf58d01834b71053783fc698b580b6d6ec2746026f1df2c0a4478"},
    {"flipped-again-grey.jpg", Source::BadFile, 80, 72, 0,
     "75153de732de4bb860aa1e25c39e5b32891479ec6065c1487e5279357ce5dac7",
     "8be37a1de1ee1fbca7a903685fc2995246689289bc64c30b9b0fc326dfd9a56a"},
    {"flipped-again-grey.pgm", Source::BadFile, 80, 72, 0,
     "03459c7cc46b5a13e38ea916061ab2d09090cec7db4ba612b4a662814bc094c5",
     "d0040d288f67384f0bb72af8ddf2dc6f0f368b22c91705e13e6bb6827a31bac8"},
    {"flipped-again-grey16.pgm", Source::BadFile, 80, 72, 0,
     "1a423c90e6d288f1e2a24b360b562c1a3308c5fd1bf8847c21dd935afa3ca932",
     "c3a8b951283e49779fc2d49e8fd6d3c5fd5395215a3019dadbe21ed3f15f7fd3"},
    {"flipped-alpha.tiff", Source::BadFile, 80, 72, 0,
     "f1ec8019d38a3f0b132576f6283110c153c18ebceb6acb56cf94fa67210fd8fb",
     "7f9bd9c0660f0902422267db445d8f291d3205ea4c09e62230c536f4e15c5fc3"},
    {"flipped-bits.pbm", Source::BadFile, 80, 72, 0, "d6ab944110328f0ce8faca674ecf72d38e8d19433ffca991d377dba0d839534d",
     "28bc5f2d58116181377dbe1ebf352f6f9c92a3c0a7163ce8d635b0eed92835ef"},
    {"flipped-colour.bmp", Source::BadFile, 80, 72, 0,
     "d281da2bd2f9c941de59e230d70748b5c53311fc68013c1134e5bd261e33ef65",
     "0494903d72b0d5a77f551fd72b0f8ea949313861c82be75ac22ce01772dd8e96"},
    {"flipped-colour.jpg", Source::BadFile, 80, 72, 0,
     "44bd867f1000fd7e1dbb61231f2c07b985995f9ff0f2373fc76852506506b605",
     "b9953395c16ef6499253c9ecb60c759794237e5d95328d2b8219dc2546f4a7e4"},
    {"flipped-colour.ppm", Source::BadFile, 80, 72, 0,
     "df3ec81e03de00e7347e96055d731b82da884acc8bfc73cfd81a5cf78efbead8",
     "921b07b73b86601cd2e27d97cf2c52125fc79806c759262044bf99f063d07d14"},
    {"flipped-colour.ras", Source::BadFile, 80, 72, 0,
     "e43170c6c65d1b7fee226f471c90909e064a3959a7dbc285d45f537a054b48c0",
     "64521cd30f92651b800c33032a4c7774ad6e86d80b46ec93a628b3d9458b350d"},
    {"flipped-colour.tiff", Source::BadFile, 80, 72, 0,
     "cfcd22e8a36e287c3db9394e5480a6cbec98ab6aa5c9f1a1617fea32e261d325",
     "6fd94a1759c86fa49bd38a6b9ed63f68bcd475bc2343d034978e89452456de52"},
    {"flipped-deep.ppm", Source::BadFile, 80, 72, 0, "bf8e74eabf947352eb1fe7a963cd6e5a86967c263af6dc82be9556ec3aa2f682",
     "ea601ddc14c1b10b084154507a3b0b209567f31fb194102a4d16296d821e9623"},
    {"flipped-float.hdr", Source::BadFile, 80, 72, 0,
     "b8d76fdee751f74a4978b740779d23eb0304cf5c92323fb6683cdd5d7dd05739",
     "c872dca54d0df9680cb8cdb7d921a148c05db5a7d7bbbd4e20c47403769625d3"},
    {"flipped-float.pfm", Source::BadFile, 80, 72, 0,
     "3b1f3a83a15752d87dd2b8491597088f1ebc5abbcada4e92f013676905857ecd",
     "6e2102585eb10771ca57bc4688b7dc9d94d6ef6c9e77fd73717af3aa02411301"},
    {"flipped-float.tiff", Source::BadFile, 80, 72, 0,
     "0fcf38fca54dafd67eff0c59cb02d94d001b9bd0ab73c66ab6becc6a4792ee11",
     "5a9b62fb6cb7c522c7aba0e32fc42e3f44389d25cba2d0d3f9fdaef9688403d3"},
    {"flipped-grey.bmp", Source::BadFile, 80, 72, 0, "8a165f8bfcbb2d43e81029a3fbfea578c2d8a1db8a40ccbca17cf70b37e48015",
     "61f73e7eb89956df2e04f618c576bc0a0fb274ccbd9310e7aa221298a800b1e7"},
    {"flipped-grey.jpg", Source::BadFile, 80, 72, 0, "6f4a9dd5f21732d682cb8a69ddd580b341e9ba2f8a77ea5a239d61307792ff40",
     "145155d6ddd46c5e45853b522264379d2539a81620bd5231c86fff75f6fb39ba"},
    {"flipped-grey.pgm", Source::BadFile, 80, 72, 0, "d5a26a90a3e4ca29056c08e0fdfafdf48d7049dca58f950bec5d65401ed10165",
     "ef4373674ab98601ed52b826c41eedfe2c94187d4b4b0aad642cf17a31845c85"},
    {"flipped-grey16.pgm", Source::BadFile, 80, 72, 0,
     "2ddadfa2fbbafc6536b4ff9272396fd077778613240e18752239c4fc8a5743d0",
     "43382f0de09b2265791be641bbb741ea29826d121275e7d9e1836dfedc10ec94"},
    {"size-larger-than-data.jpg", Source::BadFile, 2000, 1000, 0,
     "ff981d04ff422e33e5ba76ee3d251eed582e8c20dc3037449c19c5cb5fc37fd1",
     "3cbd24381dd1f1325a75be83b12825ae5c64a66ee6629285d90a1fad1f089f84"},
    {"size-negative-height.bmp", Source::BadFile, 80, 72, 0,
     "55ecc6e1af2de98d63e14a413199b378c013252b5d30ed742aec47414350b24d",
     "55ecc6e1af2de98d63e14a413199b378c013252b5d30ed742aec47414350b24d"},
    {"truncated-half-colour.jpg", Source::BadFile, 80, 72, 0,
     "dfbf774bc1e853a0bf3ace7fab5be23de8df8b25d02f5d891119f2ef2314d459",
     "a10d7ef3327987b5c96cc7f0a3f86d6d025153691b4545a7c14c286085246377"},
    {"truncated-half-grey.jpg", Source::BadFile, 80, 72, 0,
     "2ab100d2dc94b5a636b3fd1810ea8b83a0ca9b0a3feb895181ba173bbf09f9a0",
     "7c28da339cfb51cf1571d714d8223e253f46fad88daec947fbac14c7df10867f"},
};

// The end-to-end pictures too large for their screen, as the viewer shows
// them: the filtered picture of the pinned row `name` scaled down to
// cols x rows by area averaging, each worked out by the oracle
// (`falloff_oracle.py picture COLS ROWS SEED WxH...`). The sizes are the
// fits of the tests' screens, work areas and frames.
struct PinnedFit {
    // Has to be spelled exactly as the name of a row in pinnedPictures, since
    // differenceFromFittedPin first finds that row from the input and then looks for its name
    // here.
    const char* name;
    // The size after scaling, not the picture's own. The sides keep the picture's proportions to
    // the nearest pixel: 6000x4000 fitted to a height of 1063 gives 1594.5, here 1595 columns, and
    // 1280x720 fitted to a width of 1270 gives 714.375, here 714 rows.
    int cols, rows;
    // Taken over the filtered picture after it was scaled. Scaling first and filtering afterwards
    // rounds at other points, so its result cannot be expected to match.
    const char* fitted; // SHA-256 of the scaled picture (pixelDigest)
};

// Name, columns and rows together are the key, and the search stops at the first row that has all
// three, so a second row with the same key would never be reached. Sizes one pixel apart need rows
// of their own, as 189x946 and 189x947 have: each averages over different areas and so gives other
// pixels.
inline const PinnedFit pinnedFits[] = {
    {"picture_1000x5000_seed6", 187, 936, "d5b71d525da90fb1a48a4907dc4e08250cf7b841873d8eb44712125e7dd015de"},
    {"picture_1000x5000_seed6", 189, 946, "e351c03b2566f8211bfb99e2caca034d7f95d211a9e76d580319c0b9b13d0000"},
    {"picture_1000x5000_seed6", 189, 947, "3deba2f614d2b1563a7e99bb09fc99151a9150abf9f5f772c38453409c0315aa"},
    {"picture_1000x5000_seed6", 191, 955, "59e4109014f83314efcd608c1a87edc8902c6259340c0c0d58beb948123da8f7"},
    {"picture_1000x5000_seed6", 191, 956, "78d5f8e60c00928614a2a9e33bb23c8a2370cb7b4c7c2cd44a18a640cd9e8760"},
    {"picture_1000x5000_seed6", 193, 963, "27af796580aeadb86b897c055e4e891d79facefbc2542e7ef5b4043aa927dbab"},
    {"picture_1000x5000_seed6", 195, 973, "ba924a288212fa3ba8a9897596285f5d4d0de4a3a4abedc684eb780486412e37"},
    {"picture_1000x5000_seed6", 195, 976, "0df257e404873300fad3b6744c9630fbc6d783328cac7ddac819e2e1a46c1eef"},
    {"picture_1000x5000_seed6", 197, 984, "8a23910ab068b7d03b4dd73b06e53956cd4436d7e290360877aa5fa33526a2f8"},
    {"picture_1000x5000_seed6", 197, 987, "401d822abfe6783c0ee8ae2a7cfe44e3803b0431941dcb5389379fc493957022"},
    {"picture_1000x5000_seed6", 199, 994, "3e502d8915c716fba4b3d3d962c5eac90fc4ced17b73af807cfedce667f9ecf2"},
    {"picture_1000x5000_seed6", 199, 995, "dfe905766fc5b8541269670a328127aca17b34a31ac88198d330b348c6f3512b"},
    {"picture_1000x5000_seed6", 199, 996, "5bc87b79d7108abdaf7b67606c1a1f32ddaaba24b49382baa8d3d7b0da0b7035"},
    {"picture_1000x5000_seed6", 199, 997, "a5723b21adaecd84bfc65dbde7e73541632d325d8ccad3b855e1ad9799d2eeb2"},
    {"picture_1000x5000_seed6", 200, 1000, "1879e9f5b59fdc50f2b14fe90729f8186d6288e65bb47a35d0f51672c94227c1"},
    {"picture_1000x5000_seed6", 201, 1003, "4b768de9f2badcdf7555f3a76ef8c3315c560c2ab7e1c02a6b2e267b7510a505"},
    {"picture_1000x5000_seed6", 201, 1006, "f37949378f8b286c4d050742e6d8f02d7946d0e0bcd8b1850a92422b57854cab"},
    {"picture_1000x5000_seed6", 201, 1007, "80985cd69b86c068ac7e016e21bf7520702f6a948ad950493e0d7749544c7060"},
    {"picture_1000x5000_seed6", 202, 1012, "e10f1bf27335365c1fa15837656b2fc58a944fda42ac77c6f877060cb7f71afb"},
    {"picture_1000x5000_seed6", 205, 1024, "3f8fd01d4d076cf15737ac7d46c401a1100ef7bee1400eb395abb6fbc258ff17"},
    {"picture_1000x5000_seed6", 205, 1025, "99d1d38aefb0b60cd162ac9f858dc6569e6306cc9fcc631313d67a61a98c9c2d"},
    {"picture_1000x5000_seed6", 205, 1026, "e8cf695dbbb3a62bdb1b72c7f2f7d80b8daa818d9d7591f17d4de71350a27de8"},
    {"picture_1000x5000_seed6", 206, 1031, "7ed389e566a0c6cc6467b1398b73e74d84868b8fcd0a3bc671f03d1ccd010b1a"},
    {"picture_1000x5000_seed6", 206, 1032, "62a1f161ceaaa978f0ce50b257ca3740187cf8dedb60413d831a09f89bec37d0"},
    {"picture_1000x5000_seed6", 207, 1036, "2143aaa3d879a9f572510f47d573ceda2d9fe60dd93d3ae1dfc5dfc5ea0aec65"},
    {"picture_1000x5000_seed6", 208, 1039, "44e1f3a722743627472cabc047b18a304583c3cc7a749221a67ba92636945d8a"},
    {"picture_1000x5000_seed6", 209, 1043, "99917590c814af3b2a7a1040943ddbf854ed79daa94168bbab97919baeced38f"},
    {"picture_1000x5000_seed6", 209, 1046, "a42fc67259509f894c59c257da232bd9442c18fb55d53ccf3c737f56268e77de"},
    {"picture_1000x5000_seed6", 210, 1051, "d5600e47196b88c83ae20635715647c3c66cf813c7a41eca8f28c5127fd46c32"},
    {"picture_1000x5000_seed6", 211, 1053, "96712b3baa1589aa9da506e991411cef2f0b0ce1f2fc94de9b14de1b2cfbd088"},
    {"picture_1000x5000_seed6", 211, 1056, "3532d052130065536022529b75e0f10f192cb719c98b6f08cddf99e3817491c5"},
    {"picture_1000x5000_seed6", 212, 1059, "b87c260162084bcc3b97fe57dce744b0c642f5fded4ab49f868fc7fb97bc9ac5"},
    {"picture_1000x5000_seed6", 213, 1063, "f6114ca8c2731c281230532f83975a1760f0e5f96c83597a438328623c8ea0e0"},
    {"picture_1000x5000_seed6", 216, 1080, "6c2c9d8c5374c0c59010d1fd2c4b3b18123e723f7b617ef7ee5451a51112373c"},
    {"picture_1000x5000_seed6", 230, 1152, "b84f83397af2428976337b1e94ed2ef1d3cb66b9199a41d4155f952c10b798b7"},
    {"picture_1000x5000_seed6", 233, 1163, "e1f134e39f8cc4c1b1ca71ad5e5e7a1115a23ca6950aa4f18a33fb33c5626dd0"},
    {"picture_1280x720_seed6", 1264, 711, "34eb0639b1f25b6da81c4cdf84b39338fa256d1efbebd32d43bcd1e51e760049"},
    {"picture_1280x720_seed6", 1270, 714, "16a4ddcec74fe53affb994bf25fae1bbea7d3dc66427202b92f388eb622e6c80"},
    {"picture_1280x720_seed6", 1272, 716, "25a06dbd08d18a79535c8bed325902cd17e5cbfe443047ee31569ce196c39a4e"},
    {"picture_1280x720_seed6", 1278, 719, "c166c825ebaafc661c7d302cc1b5a917845605272bfffcc7ddb8a0ef0454c04c"},
    {"picture_6000x4000_seed1", 1214, 809, "9f123ed652dc71466383df39a7aef7bdaa9b84050fdd823e773f5390da1b5dfe"},
    {"picture_6000x4000_seed1", 1228, 819, "5081e5dcf8f6bcaca76853754cdac7aad597a4cb13781534bbd17e169d8eb94b"},
    {"picture_6000x4000_seed1", 1230, 820, "732248bac12b653fd33b4c31b3695399d8c92ce9154aaffd8880308fd9308ae0"},
    {"picture_6000x4000_seed1", 1264, 843, "bdc401b336bbb1f28d0d92d03efb03c75b5a8ccf001f6e1eb1c648e463ec079d"},
    {"picture_6000x4000_seed1", 1270, 847, "44e750240824ec40f9bcf91d107f0dab36722895363ecf31ef0f3e6b1a9653a1"},
    {"picture_6000x4000_seed1", 1272, 848, "30be438de074cff1ea84e2a5b7a5a44056999ca5c9a8c815af7b5207cba490ac"},
    {"picture_6000x4000_seed1", 1278, 852, "aeede0adbaf141902d77f17ea0bf4510119c6f44cddfd9de5987e656cc6651fa"},
    {"picture_6000x4000_seed1", 1280, 853, "461df43c9b63f234818169ec7c98c9a5f47d32ac2bb13b11ba99c2231f5188b0"},
    {"picture_6000x4000_seed1", 1380, 920, "99099f18380ee77bea97f1e8527ec27e18a756f315e95dbc99741e15433d17b1"},
    {"picture_6000x4000_seed1", 1404, 936, "e1904e1fdf7ddcb230e8888d4bcacd878a976d593c1217e22b8ef534f9368afe"},
    {"picture_6000x4000_seed1", 1433, 955, "5d0cf595d83642fffb0dd4e20472af5d94d122b3e5eb7542d55b480ab13d7d13"},
    {"picture_6000x4000_seed1", 1434, 956, "3d1247f51095e99515a93d385f2d48a54a1651d6c71df853ad2aa6492cfde18d"},
    {"picture_6000x4000_seed1", 1445, 963, "8f2a6fe54ad49b2c827ec4f14352624f6a644bb73b7456f96be9d5bb94e4b170"},
    {"picture_6000x4000_seed1", 1476, 984, "bcaa780afe81112a94e123260f184b44693036b852a352ea44284fb532144fe3"},
    {"picture_6000x4000_seed1", 1500, 1000, "e0666ae67ccc82864fb99867ba93d28c104e362dcbc77e2d538c1d83ed4b1952"},
    {"picture_6000x4000_seed1", 1509, 1006, "f2165ed7168d32e2e6a428d6ff99b0df143033c84231dff5fa407ff89ba0f9c5"},
    {"picture_6000x4000_seed1", 1518, 1012, "275e96abf6307f0c4d970a94dcab751bc74352118dba9a6132862d6cb0e26862"},
    {"picture_6000x4000_seed1", 1538, 1025, "514b0a21a40c58a784ea137de5094202d03f34521a0848b108906c3efd9520a9"},
    {"picture_6000x4000_seed1", 1539, 1026, "6d2bad7243842f6a1085f6789d349289c5997b30da8b87c8fb9378028f9cfa0a"},
    {"picture_6000x4000_seed1", 1547, 1031, "d5abda546878bde4b9288c0acfdf16c5ffa4cca591d59ba8afb682a9726f9411"},
    {"picture_6000x4000_seed1", 1548, 1032, "d89062d06330dba594d669d8b42e07034b8b6265c8d0585a3ce796df8fd5a79a"},
    {"picture_6000x4000_seed1", 1554, 1036, "2252c58e89b92f2b575ce730191c574096d25c3c15ef026c4d1c6c9565df07ca"},
    {"picture_6000x4000_seed1", 1559, 1039, "685416cc2a18220fd912d5184ddc4529f77286650082b8918fcbd11c118a96b3"},
    {"picture_6000x4000_seed1", 1565, 1043, "c3f7983c681dc3f0b73f1caaed187de6d85dad023cb12bba417bb90890d183da"},
    {"picture_6000x4000_seed1", 1569, 1046, "ca839594fbd21f3198c1105bbe143015d8351cca694b4095f3d323f8062c8839"},
    {"picture_6000x4000_seed1", 1571, 1047, "f975d6468c7a6e58e2a2f1e6daf7296aa10925175b3a8383cd0e65fc46ab8745"},
    {"picture_6000x4000_seed1", 1577, 1051, "8d3bd8f91c643739601003dfc09d374734ce7c7f91443ea89746b2a000ddddc0"},
    {"picture_6000x4000_seed1", 1580, 1053, "67d4abbeb37a68cea8be4d4155bc08422e7da6925c42803d460242db568fe0c8"},
    {"picture_6000x4000_seed1", 1584, 1056, "3b5b6268ce10f08f104859d96f1d01388d6becaf3000b31543fa14415699a692"},
    {"picture_6000x4000_seed1", 1589, 1059, "138301b31d239c5d7a71bca5fb60a797bfc207d7303d70ea1df82722448a6608"},
    {"picture_6000x4000_seed1", 1595, 1063, "3f1085a23ebc480a90513c816136ad9688a1efa4932b404c604f4a57b657dc26"},
    {"picture_6000x4000_seed1", 1600, 1067, "6ed43aa753b4206c17e0eb32701d1bf20c591ada269d4ce604f9b367f30df266"},
    {"picture_6000x4000_seed1", 1620, 1080, "d48e4ce37d66399545a1e91b0edc9e521ce6f83285a16d66f9be55243b3ae08e"},
};

// A binary PPM of a CV_8UC3 matrix, what falloff_oracle.py reads.
inline void writePpm(const std::string& path, const cv::Mat& image)
{
    // Binary mode keeps the pixel bytes as they are, since a byte of value 10 is also a newline.
    // An existing file is replaced. If the file cannot be opened, the stream is left failed and
    // the writes below do nothing; no exception is thrown, so the test goes on to its own verdict.
    std::ofstream out(path, std::ios::binary);
    // The header gives width before height, then 255 as the largest sample, which makes each
    // sample one byte. Exactly one newline may follow it, as the pixels start at the next byte.
    // For 301x201 this is "P6", "301 201" and "255" on three lines, then 301 * 201 * 3 = 181503
    // bytes.
    out << "P6\n" << image.cols << ' ' << image.rows << "\n255\n";
    // PPM holds the rows from top to bottom with no padding, so walking the matrix by row and
    // column leaves out any gap between its rows.
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            // Reading three bytes as one pixel is right only for CV_8UC3. Neither this function
            // nor pinFor checks that; differenceFromPin and differenceFromFittedPin do so before
            // they call pinFor.
            const cv::Vec3b& bgr = image.at<cv::Vec3b>(y, x);
            // OpenCV stores blue, green, red and PPM wants red, green, blue, so the pixel (10, 20,
            // 30) is written as 30, 20, 10. Because of this, hashing the file's pixel bytes
            // directly does not give pixelDigest's value; the order has to be turned back first.
            out << char(bgr[2]) << char(bgr[1]) << char(bgr[0]);
        }
}

// The row pinned for a decoded input, or null when it has none; an input
// without one is written for the oracle when FALLOFF_ORACLE_DUMP names a
// directory.
inline const PinnedPicture* pinFor(const cv::Mat& input)
{
    // Worked out once, before the search, because it reads the whole picture: 72 000 000 bytes for
    // 6000x4000. The same text serves for every comparison and for the name of the dumped file.
    const std::string digest = pixelDigest(input);
    // The loop variable has to be a reference: the function returns its address, which must be
    // that of the table's row and not of a copy that ends with the loop. The two sizes are
    // compared first, so the digests are compared only for rows of the input's size.
    for (const PinnedPicture& pin : pinnedPictures)
        if (pin.cols == input.cols && pin.rows == input.rows && digest == pin.input)
            return &pin;
    // Reached only when no row matched. The directory has to exist already, as opening a file does
    // not create one. The name is the size and the first 12 digits of the digest: a 301x201 input
    // whose digest began with e06dfd596053 would go to 301x201-e06dfd596053.ppm. The same input
    // always gets the same name, so running the tests again replaces the file and does not add
    // another.
    if (const char* dir = std::getenv("FALLOFF_ORACLE_DUMP"))
        writePpm(std::string(dir) + "/" + std::to_string(input.cols) + "x" + std::to_string(input.rows) + "-"
                     + digest.substr(0, 12) + ".ppm",
                 input);
    // Dumping the input does not change the answer: both callers turn null into a message, so a
    // test with an unpinned picture still fails while its input is being collected.
    return nullptr;
}

// Empty when `filtered` is what is pinned for `input`, else what is wrong.
inline std::string differenceFromPin(const cv::Mat& input, const cv::Mat& filtered)
{
    // This has to come before pinFor, which hashes the raw bytes and may hand the matrix to
    // writePpm, where each pixel is read as three bytes. A grey or four-channel matrix is turned
    // away here with a message of its own.
    if (input.type() != CV_8UC3)
        return "the decoded input is not CV_8UC3";
    // The input must still hold the unfiltered pixels at this point. Copying a cv::Mat shares its
    // data, so when the filter works in place the caller needs a clone from before it; otherwise
    // the filtered pixels are looked up and found to have no pin.
    const PinnedPicture* pin = pinFor(input);
    // The message carries the size and the full digest, so the input can be identified from the
    // test's output even without a dump. The digest is worked out a second time for it, which
    // costs only on this failing path.
    if (pin == nullptr)
        return "no pinned result for this " + std::to_string(input.cols) + "x" + std::to_string(input.rows)
            + " input (sha256 " + pixelDigest(input) + "): see tests/pinned_pictures.hpp";
    // One differing byte is enough to fail, since there is no tolerance, and a digest cannot tell
    // which pixel differs or by how much. The explicit std::string is needed because two C strings
    // cannot be joined with a plus.
    if (pixelDigest(filtered) != pin->filtered)
        return std::string("the filtered ") + pin->name + " is not the pinned result";
    // Empty stands for success, so a test can compare the result with an empty string and have the
    // reason printed when they differ.
    return std::string();
}

// Empty when `fitted` is what is pinned for `input` filtered and shown at
// fitted's size, else what is wrong. A size without a pin is listed in
// fits.txt of the FALLOFF_ORACLE_DUMP directory when that is set.
inline std::string differenceFromFittedPin(const cv::Mat& input, const cv::Mat& fitted)
{
    // The type is checked first, so pinFor never sees anything but CV_8UC3. A wrong type and an
    // unknown input both end as null here and share one message. The input is the decoded picture
    // before the filter, not the filtered one: it serves only to find the name under which the
    // fits are listed.
    const PinnedPicture* pin = input.type() == CV_8UC3 ? pinFor(input) : nullptr;
    if (pin == nullptr)
        return "no pinned result for this input: see tests/pinned_pictures.hpp";
    // Building a std::string makes the first test compare characters; two plain C strings would be
    // compared by address, and equal names in the two tables need not share one. The first row
    // with the same name and size settles the result either way. For picture_1280x720_seed6 shown
    // at 1272x716 that is the row with those numbers, while 1272x715 matches none and falls
    // through to the code below.
    for (const PinnedFit& fit : pinnedFits)
        if (fit.name == std::string(pin->name) && fit.cols == fitted.cols && fit.rows == fitted.rows)
            return pixelDigest(fitted) == fit.fitted ? std::string()
                                                     : std::string("the fitted ") + pin->name + " at "
                    + std::to_string(fitted.cols) + "x" + std::to_string(fitted.rows) + " is not the pinned result";
    // Reached when the input is known but not at this size. Appending keeps the sizes of earlier
    // tests and runs, so a size met twice is listed twice. A line reads, for example,
    // "picture_6000x4000_seed1 1600x1067", with the size in the WxH form that the oracle takes.
    // The stream is a temporary, so the file is closed, and the line written out, at the end of
    // this statement.
    if (const char* dir = std::getenv("FALLOFF_ORACLE_DUMP"))
        std::ofstream(std::string(dir) + "/fits.txt", std::ios::app)
            << pin->name << ' ' << fitted.cols << 'x' << fitted.rows << '\n';
    // Told apart from the earlier message because the remedy differs: the picture has its row in
    // pinnedPictures, and it is pinnedFits that lacks this size. A picture shown at its full size
    // ends here too unless that size is listed, since its filtered digest is compared in
    // differenceFromPin and not here.
    return std::string("no pinned result for ") + pin->name + " shown at " + std::to_string(fitted.cols) + "x"
        + std::to_string(fitted.rows) + ": see tests/pinned_pictures.hpp";
}
