// Small hand-built scenes shared by the writer tests.
#pragma once

#include <cmath>

#include "native_model/scene.hpp"

namespace tandrel::native_model::testing {

// One unparented node and one static triangle, default material only.
inline ModelScene minimal_scene() {
  ModelScene s;
  SceneNode n;
  n.name = "Root";
  s.nodes.push_back(n);
  SceneMesh m;
  m.node = 0;
  m.material = 0;
  m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  m.indices = {0, 1, 2};
  s.meshes.push_back(m);
  s.materials.push_back(default_material());
  return s;
}

// A two-joint skinned quad under a root node, with normals and UVs.
inline ModelScene skinned_scene() {
  ModelScene s;
  SceneNode root;
  root.name = "Armature";
  s.nodes.push_back(root);
  SceneNode hip;
  hip.name = "Hip";
  hip.parent = 0;
  hip.is_joint = true;
  s.nodes.push_back(hip);
  SceneNode knee;
  knee.name = "Knee";
  knee.parent = 1;
  knee.is_joint = true;
  knee.local = mat4_from_trs({0, 1, 0}, {0, 0, 0, 1}, {1, 1, 1});
  knee.world = knee.local;
  s.nodes.push_back(knee);
  SceneNode body;
  body.name = "Body";
  body.parent = 0;
  s.nodes.push_back(body);

  SceneSkin skin;
  skin.joints = {1, 2};
  skin.inverse_bind_matrices = {kIdentityMatrix, mat4_from_trs({0, -1, 0}, {0, 0, 0, 1}, {1, 1, 1})};
  s.skins.push_back(skin);

  SceneMesh m;
  m.node = 3;
  m.material = 0;
  m.skin = 0;
  m.positions = {{0, 0, 0}, {1, 0, 0}, {1, 2, 0}, {0, 2, 0}};
  m.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  m.uv0 = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  m.indices = {0, 1, 2, 0, 2, 3};
  // Vertex 3 names joint slot 1 twice (0.25 + 0.25) beside slot 0 with 0.5.
  m.joints = {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {1, 1, 0, 0}};
  m.weights = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}, {0.25f, 0.25f, 0.5f, 0}};
  s.meshes.push_back(m);
  s.materials.push_back(default_material());
  return s;
}

}  // namespace tandrel::native_model::testing
