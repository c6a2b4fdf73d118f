#!/usr/bin/python3
# Writes cube.glb (plain geometry) and, with Debian's draco_transcoder, cube_draco.glb.
# Run from this directory; the outputs are committed so tests do not need the tools.
import json, struct, subprocess

def cube():
    faces = [((1,0,0),(0,1,2)), ((-1,0,0),(0,2,1)), ((0,1,0),(1,2,0)),
             ((0,-1,0),(1,0,2)), ((0,0,1),(2,0,1)), ((0,0,-1),(2,1,0))]
    pos, nrm, uv, idx = [], [], [], []
    for n, (a, b, c) in faces:
        axis = [i for i in range(3) if n[i] != 0][0]
        base = len(pos)
        for su, sv in ((-1,-1),(1,-1),(1,1),(-1,1)):
            p = [0.0, 0.0, 0.0]
            p[axis] = 0.5 * n[axis]
            p[b] = 0.5 * su
            p[c] = 0.5 * sv
            pos.append(p); nrm.append(list(map(float, n))); uv.append([(su+1)/2, (sv+1)/2])
        idx += [base, base+1, base+2, base, base+2, base+3]
    return pos, nrm, uv, idx

pos, nrm, uv, idx = cube()
bin_ = b''
def add(data):
    global bin_
    off = len(bin_)
    bin_ += data
    while len(bin_) % 4: bin_ += b'\0'
    return off, len(data)
views = []
for blob in (struct.pack('<%df' % (len(pos)*3), *sum(pos, [])),
             struct.pack('<%df' % (len(nrm)*3), *sum(nrm, [])),
             struct.pack('<%df' % (len(uv)*2), *sum(uv, [])),
             struct.pack('<%dH' % len(idx), *idx)):
    off, ln = add(blob)
    views.append({'buffer': 0, 'byteOffset': off, 'byteLength': ln})
doc = {
  'asset': {'version': '2.0'},
  'scene': 0, 'scenes': [{'nodes': [0]}],
  'nodes': [{'name': 'Cube', 'mesh': 0}],
  'meshes': [{'primitives': [{'attributes': {'POSITION': 0, 'NORMAL': 1, 'TEXCOORD_0': 2},
                              'indices': 3, 'material': 0}]}],
  'materials': [{'pbrMetallicRoughness': {'baseColorFactor': [0.8, 0.2, 0.1, 1.0]}}],
  'accessors': [
    {'bufferView': 0, 'componentType': 5126, 'count': len(pos), 'type': 'VEC3',
     'min': [-0.5]*3, 'max': [0.5]*3},
    {'bufferView': 1, 'componentType': 5126, 'count': len(nrm), 'type': 'VEC3'},
    {'bufferView': 2, 'componentType': 5126, 'count': len(uv), 'type': 'VEC2'},
    {'bufferView': 3, 'componentType': 5123, 'count': len(idx), 'type': 'SCALAR'}],
  'bufferViews': views,
  'buffers': [{'byteLength': len(bin_)}],
}
js = json.dumps(doc, separators=(',', ':')).encode()
while len(js) % 4: js += b' '
glb = struct.pack('<III', 0x46546C67, 2, 28 + len(js) + len(bin_))
glb += struct.pack('<II', len(js), 0x4E4F534A) + js + struct.pack('<II', len(bin_), 0x004E4942) + bin_
open('cube.glb', 'wb').write(glb)
subprocess.run(['draco_transcoder', '-i', 'cube.glb', '-o', 'cube_draco.glb'], check=True)

# A skinned quad with two joints (unsigned 8-bit joint indices, float weights).
qpos = [[0,0,0],[1,0,0],[1,1,0],[0,1,0]]
joints = [[0,1,0,0],[0,1,0,0],[1,0,0,0],[1,0,0,0]]
weights = [[0.75,0.25,0,0],[0.5,0.5,0,0],[1,0,0,0],[1,0,0,0]]
qidx = [0,1,2,0,2,3]
ibm = [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1, 1,0,0,0, 0,1,0,0, 0,0,1,0, 0,-1,0,1]
bin_ = b''
views = []
for blob in (struct.pack('<12f', *sum(qpos, [])), struct.pack('<16B', *sum(joints, [])),
             struct.pack('<16f', *sum(weights, [])), struct.pack('<6H', *qidx),
             struct.pack('<32f', *ibm)):
    off, ln = add(blob)
    views.append({'buffer': 0, 'byteOffset': off, 'byteLength': ln})
doc = {
  'asset': {'version': '2.0'},
  'scene': 0, 'scenes': [{'nodes': [0, 1]}],
  'nodes': [{'name': 'Quad', 'mesh': 0, 'skin': 0}, {'name': 'Root', 'children': [2]},
            {'name': 'Tip', 'translation': [0, 1, 0]}],
  'meshes': [{'primitives': [{'attributes': {'POSITION': 0, 'JOINTS_0': 1, 'WEIGHTS_0': 2}, 'indices': 3}]}],
  'skins': [{'joints': [1, 2], 'inverseBindMatrices': 4}],
  'accessors': [
    {'bufferView': 0, 'componentType': 5126, 'count': 4, 'type': 'VEC3', 'min': [0,0,0], 'max': [1,1,0]},
    {'bufferView': 1, 'componentType': 5121, 'count': 4, 'type': 'VEC4'},
    {'bufferView': 2, 'componentType': 5126, 'count': 4, 'type': 'VEC4'},
    {'bufferView': 3, 'componentType': 5123, 'count': 6, 'type': 'SCALAR'},
    {'bufferView': 4, 'componentType': 5126, 'count': 2, 'type': 'MAT4'}],
  'bufferViews': views,
  'buffers': [{'byteLength': len(bin_)}],
}
js = json.dumps(doc, separators=(',', ':')).encode()
while len(js) % 4: js += b' '
glb = struct.pack('<III', 0x46546C67, 2, 28 + len(js) + len(bin_))
glb += struct.pack('<II', len(js), 0x4E4F534A) + js + struct.pack('<II', len(bin_), 0x004E4942) + bin_
open('skinned_quad.glb', 'wb').write(glb)
subprocess.run(['draco_transcoder', '-i', 'skinned_quad.glb', '-o', 'skinned_quad_draco.glb'], check=True)
