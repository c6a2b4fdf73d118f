// Small ASCII FBX 7.4 files written by hand for the FBX input tests: one polygon geometry placed
// by one or more model nodes, an optional material with an optional external texture.
#pragma once

#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tandrel::native_model::fbx_fixture {

// Renders its fields into the text of one ASCII FBX document. A test sets fields and calls
// render(), which reads them without changing them and writes settings, objects and connections in
// that order. Objects carry fixed ids: 100 for the geometry, 200 plus the index for models, 300
// for the material and 400 for the texture. The connections at the end refer to these ids, so at
// most 100 nodes keep the model ids below the material's.
struct AsciiFbx {
  double unit_scale_factor = 100;  // centimetres per unit
  std::vector<std::array<double, 3>> vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  std::vector<std::vector<int>> polygons = {{0, 1, 2, 3}};
  struct Node {
    std::string name;
    std::array<double, 3> translation = {0, 0, 0};
    // Shifts the geometry attached to this node without moving its child nodes, unlike
    // translation.
    std::array<double, 3> geometric_translation = {0, 0, 0};
    int parent = -1;  // index into `nodes`, or the scene root
  };
  std::vector<Node> nodes = {{"first"}};
  bool with_geometry = true;
  bool with_material = true;
  std::array<double, 3> diffuse = {0.5, 0.25, 1};
  // Extra "P:" lines of the material's Properties70.
  std::vector<std::string> material_properties;
  std::optional<std::string> texture_file;  // RelativeFilename and FileName of a diffuse texture

  std::string render() const {
    // Default stream formatting keeps six significant digits, so 0.12345678 comes out as 0.123457.
    std::ostringstream o;
    o << "; FBX 7.4.0 project file\n"
         "FBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 7400\n}\n"
         "GlobalSettings:  {\n\tVersion: 1000\n\tProperties70:  {\n"
         "\t\tP: \"UnitScaleFactor\", \"double\", \"Number\", \"\","
      << unit_scale_factor << "\n\t}\n}\nObjects:  {\n";
    if (with_geometry) {
      o << "\tGeometry: 100, \"Geometry::shape\", \"Mesh\" {\n\t\tVertices: *" << vertices.size() * 3
        << " {\n\t\t\ta: ";
      for (std::size_t i = 0; i < vertices.size(); ++i) {
        o << (i ? "," : "") << vertices[i][0] << "," << vertices[i][1] << "," << vertices[i][2];
      }
      // The array header states its length ahead of the values, so the corners are summed first;
      // the default square gives 4.
      std::size_t count = 0;
      for (const auto& p : polygons) count += p.size();
      o << "\n\t\t}\n\t\tPolygonVertexIndex: *" << count << " {\n\t\t\ta: ";
      bool first = true;
      for (const auto& p : polygons) {
        for (std::size_t k = 0; k < p.size(); ++k) {
          // A negative index marks the last corner of a polygon: the default {0, 1, 2, 3} is
          // written 0,1,2,-4. The extra -1 lets corner 0 end a polygon too, as -1.
          o << (first ? "" : ",") << (k + 1 == p.size() ? -p[k] - 1 : p[k]);
          first = false;
        }
      }
      o << "\n\t\t}\n\t\tGeometryVersion: 124\n";
      if (with_material) {
        // AllSame with the single index 0 gives every polygon the first material connected to its
        // model.
        o << "\t\tLayerElementMaterial: 0 {\n\t\t\tVersion: 101\n\t\t\tName: \"\"\n"
             "\t\t\tMappingInformationType: \"AllSame\"\n\t\t\tReferenceInformationType: \"IndexToDirect\"\n"
             "\t\t\tMaterials: *1 {\n\t\t\t\ta: 0\n\t\t\t}\n\t\t}\n"
             "\t\tLayer: 0 {\n\t\t\tVersion: 100\n\t\t\tLayerElement:  {\n"
             "\t\t\t\tType: \"LayerElementMaterial\"\n\t\t\t\tTypedIndex: 0\n\t\t\t}\n\t\t}\n";
      }
      o << "\t}\n";
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto& t = nodes[i].translation;
      o << "\tModel: " << 200 + i << ", \"Model::" << nodes[i].name << "\", \"Mesh\" {\n\t\tVersion: 232\n"
        << "\t\tProperties70:  {\n\t\t\tP: \"Lcl Translation\", \"Lcl Translation\", \"\", \"A\"," << t[0] << ","
        << t[1] << "," << t[2] << "\n";
      const auto& g = nodes[i].geometric_translation;
      o << "\t\t\tP: \"GeometricTranslation\", \"Vector3D\", \"Vector\", \"\"," << g[0] << "," << g[1] << "," << g[2]
        << "\n\t\t}\n\t}\n";
    }
    if (with_material) {
      o << "\tMaterial: 300, \"Material::mat\", \"\" {\n\t\tVersion: 102\n\t\tShadingModel: \"lambert\"\n"
        << "\t\tProperties70:  {\n\t\t\tP: \"DiffuseColor\", \"Color\", \"\", \"A\"," << diffuse[0] << "," << diffuse[1]
        << "," << diffuse[2] << "\n";
      for (const auto& line : material_properties) o << "\t\t\t" << line << "\n";
      o << "\t\t}\n\t}\n";
    }
    if (texture_file) {
      o << "\tTexture: 400, \"Texture::tex\", \"\" {\n\t\tType: \"TextureVideoClip\"\n\t\tVersion: 202\n"
        << "\t\tTextureName: \"Texture::tex\"\n\t\tFileName: \"" << *texture_file << "\"\n"
        << "\t\tRelativeFilename: \"" << *texture_file << "\"\n\t}\n";
    }
    // The deep hierarchy test finds this brace by the text "}\nConnections:" and the closing one
    // by the last "}\n", so changing either layout breaks its insertions.
    o << "}\nConnections:  {\n";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      // The child id comes first, then the parent id, with 0 as the scene root: parent -1 writes 0
      // and parent 0 writes 200.
      o << "\tC: \"OO\"," << 200 + i << "," << (nodes[i].parent < 0 ? 0 : 200 + nodes[i].parent) << "\n";
      // The one geometry is linked to each node, so two nodes place the same mesh twice.
      if (with_geometry) o << "\tC: \"OO\",100," << 200 + i << "\n";
      if (with_material) o << "\tC: \"OO\",300," << 200 + i << "\n";
    }
    // The texture reaches the material through its DiffuseColor property; without a material the
    // Texture object is written but stays unconnected.
    if (texture_file && with_material) o << "\tC: \"OP\",400,300, \"DiffuseColor\"\n";
    o << "}\n";
    return o.str();
  }
};

}  // namespace tandrel::native_model::fbx_fixture
